/*
 * Unpacks the runtime's shared libraries. The archive is inflated and hashed in memory, and a tar
 * walk over that same buffer then creates the files relative to an open descriptor of the new
 * directory. Failures surface as exceptions, and files written before one stay on disk.
 */
#include "launcher/runtime_libs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "launcher/exclusive_file.hpp"
#include "launcher/go_quote.hpp"
#include "launcher/gzip_reader.hpp"
#include "launcher/launch_error.hpp"
#include "launcher/sha256.hpp"
#include "launcher/tar_reader.hpp"

namespace cairnfield::launcher {
namespace {

// A read shorter than the step is taken as the end of the stream. Content of exactly 65536 bytes
// therefore needs a second read, which returns 0.
std::vector<std::uint8_t> gunzipToMemory(std::span<const std::uint8_t> compressed) {
  GzipReader reader(compressed);
  std::vector<std::uint8_t> content;
  constexpr std::size_t kStep = 64 * 1024;
  while (true) {
    const std::size_t used = content.size();
    content.resize(used + kStep);
    const std::size_t got = reader.read(std::span<std::uint8_t>(content.data() + used, kStep));
    content.resize(used + got);
    if (got < kStep) return content;
  }
}

}  // namespace

std::string lastPathElement(std::string_view path, PathRules rules) {
  if (path.empty()) return ".";
  const bool windows = rules == PathRules::Windows;
  const auto isSeparator = [windows](char c) { return c == '/' || (windows && c == '\\'); };
  while (!path.empty() && isSeparator(path.back())) path.remove_suffix(1);
  // Runs after trailing separators are gone: "C:\" has become "C:", is emptied here and ends up as
  // "\".
  if (windows && path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    path.remove_prefix(2);
  }
  std::size_t start = path.size();
  while (start > 0 && !isSeparator(path[start - 1])) --start;
  path.remove_prefix(start);
  if (path.empty()) return windows ? "\\" : "/";
  return std::string(path);
}

std::string extractRuntimeLibs(std::span<const std::uint8_t> compressed, std::string_view expectedDigest,
                               const UnpackDirectory& directory) {
  const std::vector<std::uint8_t> archive = gunzipToMemory(compressed);
  const std::string digest = sha256Hex(archive);
  if (digest != expectedDigest) {
    throw LaunchError("security warning: the embedded runtime libraries failed their integrity check (expected " +
                      std::string(expectedDigest) + ", got " + digest + "); refusing to execute");
  }

  const std::string libDirectory = joinPath(directory.path(), "lib");
  if (::mkdirat(directory.fd(), "lib", 0700) != 0) {
    throw std::system_error(errno, std::generic_category(), "mkdir " + libDirectory);
  }
  FileDescriptor libFd(::openat(directory.fd(), "lib", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The mode given to mkdirat is narrowed by the umask, so it is set again on the open directory.
  if (!libFd || ::fchmod(libFd.get(), 0700) != 0) {
    throw std::system_error(errno, std::generic_category(), "open " + libDirectory);
  }

  TarReader reader(archive);
  std::size_t written = 0;
  while (const auto entry = reader.next()) {
    if (entry->typeflag != kTarRegularFile) continue;
    // An empty name is refused too, because its last element is ".". The names ".", ".." and "/"
    // equal their own last element and pass; creating them is what fails.
    if (entry->name != lastPathElement(entry->name, PathRules::Posix)) {
      throw LaunchError("unexpected path " + goQuote(entry->name) + " in the runtime library archive");
    }
    const std::string target = joinPath(libDirectory, entry->name);
    FileDescriptor file = createExclusive(libFd.get(), entry->name, 0700, target);
    writeAll(file.get(), entry->content, target);
    closeChecked(file, target);
    ++written;
  }
  // The directory exists even when the returned path is empty.
  return written > 0 ? libDirectory : std::string();
}

}  // namespace cairnfield::launcher
