/*
 * Builds the packed executable: the launcher stub, then the runtime, the bundle and the libraries
 * as one gzip member each, then a trailer that encodes where they lie. The stub, bundle and
 * libraries are loaded before the output is created, while the runtime is streamed. Offsets come
 * from the running size kept by PartialOutput, so the order of writes fixes the layout. The target
 * appears under its name at the final commit; an exception before that removes the partial file.
 */
#include "packaging/launcher_packer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "launcher/file_descriptor.hpp"
#include "packaging/gzip_member_writer.hpp"
#include "packaging/js_prelude.hpp"
#include "packaging/tar_writer.hpp"

namespace cairnfield::packaging {
namespace {

using launcher::FileDescriptor;
using launcher::PayloadLocation;

constexpr std::size_t kReadChunk = 1024 * 1024;
constexpr std::string_view kStubName = "cairnfield-launcher-stub";

// Reads errno, so it has to be called directly after the call that failed.
[[noreturn]] void throwSystemError(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The output file under construction: written sequentially, its size tracked, removed unless committed.
class PartialOutput {
 public:
  // The temporary name lies beside the target, so the rename in commit stays within one directory,
  // and the process id keeps packers running at the same time apart.
  explicit PartialOutput(const std::filesystem::path& output)
      : target_(output), path_(output.string() + ".partial-" + std::to_string(::getpid())) {
    file_ = FileDescriptor(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755));
    if (!file_) throwSystemError("cannot create " + path_.string());
  }
  ~PartialOutput() {
    if (!committed_) ::unlink(path_.c_str());
  }

  std::uint64_t size() const { return size_; }

  void write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      // write may take fewer bytes than offered, so the loop goes on with the rest and size_ grows
      // by what was really written.
      const ssize_t written = ::write(file_.get(), bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) throwSystemError("cannot write " + path_.string());
      bytes = bytes.subspan(static_cast<std::size_t>(written));
      size_ += static_cast<std::uint64_t>(written);
    }
  }

  // The order matters. The mode is set while the descriptor is open, because the umask may have
  // reduced the one given to open. close can report a late write error, so it is checked before
  // the rename replaces the target. committed_ is set last, so that a failure in an earlier step
  // still lets the destructor delete the partial file.
  void commit() {
    if (::fchmod(file_.get(), 0755) != 0) throwSystemError("cannot set the mode of " + path_.string());
    if (file_.close() != 0) throwSystemError("cannot write " + path_.string());
    if (::rename(path_.c_str(), target_.c_str()) != 0) throwSystemError("cannot write " + target_.string());
    committed_ = true;
  }

 private:
  std::filesystem::path target_;
  std::filesystem::path path_;
  FileDescriptor file_;
  std::uint64_t size_ = 0;
  bool committed_ = false;
};

std::vector<std::uint8_t> readWholeFile(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) throw std::runtime_error("cannot read " + path.string());
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(stream), {}};
  if (stream.bad()) throw std::runtime_error("cannot read " + path.string());
  return bytes;
}

// Compresses what `feed` writes into one gzip member appended to `output`, and locates it.
template <class Feed>
PayloadLocation appendPayload(PartialOutput& output, const std::optional<std::string>& digestOverride, int level,
                              Feed feed) {
  PayloadLocation location;
  location.offset = output.size();
  GzipMemberWriter writer([&output](std::span<const std::uint8_t> bytes) { output.write(bytes); }, level);
  feed(writer);
  location.expectedDigest = writer.finish();
  // Replaces the recorded digest alone; the payload itself is written unchanged.
  if (digestOverride) location.expectedDigest = *digestOverride;
  // Valid only after finish, which writes the member's last bytes. With a stub of 1000 bytes and a
  // first member of 300, the offset is 1000, the length 300, and the next member starts at 1300.
  location.length = output.size() - location.offset;
  return location;
}

// Streams the file at `path` into `writer` without holding it whole.
void streamFile(const std::filesystem::path& path, GzipMemberWriter& writer) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throwSystemError("cannot read " + path.string());
  std::vector<std::uint8_t> chunk(kReadChunk);
  while (true) {
    const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throwSystemError("cannot read " + path.string());
    if (got == 0) return;
    writer.write(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(got)));
  }
}

std::filesystem::path ownDirectory() {
  std::error_code error;
  // This link names the running executable however it was started. On failure the empty path makes
  // findLauncherStub skip this candidate.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self.parent_path();
}

}  // namespace

std::filesystem::path findLauncherStub() {
  std::vector<std::filesystem::path> candidates;
  if (const auto own = ownDirectory(); !own.empty()) candidates.push_back(own / kStubName);
#ifdef CAIRNFIELD_LAUNCHER_STUB
  candidates.emplace_back(CAIRNFIELD_LAUNCHER_STUB);
#endif
  for (const auto& candidate : candidates) {
    // With an error code, a candidate that cannot be examined counts as absent and the search goes
    // on.
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
  }
  throw std::runtime_error("cannot find the launcher stub " + std::string(kStubName) + " beside cairnfield-pack");
}

launcher::PayloadTable packLauncher(const PackOptions& options, const std::filesystem::path& stub) {
  // Checked early because the runtime is not opened until the output is already being written.
  if (!std::filesystem::is_regular_file(options.runtime)) {
    throw std::runtime_error("the runtime " + options.runtime.string() + " is not a readable file");
  }
  const std::vector<std::uint8_t> stubImage = readWholeFile(stub);
  std::vector<std::uint8_t> bundle = readWholeFile(options.bundle);
  if (options.jsPrelude) {
    // The result is a separate string, so bundle can be overwritten although the view passed in
    // pointed to its bytes.
    const std::string withPrelude =
        withJsPrelude(std::string_view(reinterpret_cast<const char*>(bundle.data()), bundle.size()));
    bundle.assign(withPrelude.begin(), withPrelude.end());
  }
  std::vector<std::uint8_t> libs;
  // A ready-made archive wins over a directory when both are given. With neither, an empty archive
  // is packed, so the table has a libs payload in each case.
  if (options.libsTar) {
    libs = readWholeFile(*options.libsTar);
  } else if (options.libsDir) {
    libs = buildTarArchive(regularFilesOf(*options.libsDir));
  } else {
    libs = buildTarArchive({});
  }

  PartialOutput output(options.output);
  output.write(stubImage);
  launcher::PayloadTable table;
  table.runtime = appendPayload(output, options.runtimeDigest, options.runtimeLevel,
                                [&](GzipMemberWriter& writer) { streamFile(options.runtime, writer); });
  table.bundle = appendPayload(output, options.bundleDigest, kDefaultGzipLevel,
                               [&](GzipMemberWriter& writer) { writer.write(bundle); });
  table.libs = appendPayload(output, options.libsDigest, kDefaultGzipLevel,
                             [&](GzipMemberWriter& writer) { writer.write(libs); });
  // Comes last because it needs the offsets, lengths and digests of all three payloads.
  output.write(launcher::encodePayloadTrailer(table));
  output.commit();
  return table;
}

}  // namespace cairnfield::packaging
