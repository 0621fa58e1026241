#include "agent/host/installer/archive_extract.hpp"

#include "agent/base/files.hpp"
#include "agent/base/text.hpp"
#include "agent/base/unique_fd.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace cairnfield::installer {
namespace asio = boost::asio;

namespace {

// Bytes written between two turns of the event loop.
constexpr std::uint64_t kYieldEvery = 1024 * 1024;
constexpr std::size_t kReadBlock = 64 * 1024;

// An entry that cannot be placed inside the target: its path climbs out, or leads through a
// symbolic link.
class OutsideTarget : public std::runtime_error {
 public:
  OutsideTarget() : std::runtime_error("outside the target") {}
};

struct ReaderFree {
  void operator()(struct archive* reader) const { archive_read_free(reader); }
};

bool endsWithZip(const std::filesystem::path& archive) {
  return toLowerAscii(archive.filename().string()).ends_with(".zip");
}

std::filesystem::path joined(const std::filesystem::path& target, const std::vector<std::string>& parts,
                             std::size_t count) {
  std::filesystem::path path = target;
  for (std::size_t i = 0; i < count; ++i) path /= parts[i];
  return path;
}

// Writes entries below one directory, always relative to a descriptor of it and never through a
// symbolic link.
class TreeWriter {
 public:
  explicit TreeWriter(std::filesystem::path target) : target_(std::move(target)) {
    root_.reset(::open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_) files::throwSystemError("cannot open directory", target_);
  }

  // The directory made of the first `count` components, created (mode 0755 less the umask)
  // where missing when `create` is set. A component that is a symbolic link raises
  // OutsideTarget.
  UniqueFd openDir(const std::vector<std::string>& parts, std::size_t count, bool create) const {
    UniqueFd current(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    if (!current) files::throwSystemError("cannot open directory", target_);
    for (std::size_t i = 0; i < count; ++i) {
      const char* name = parts[i].c_str();
      struct stat info {};
      if (::fstatat(current.get(), name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT || !create) files::throwSystemError("cannot open directory", joined(target_, parts, i + 1));
        if (::mkdirat(current.get(), name, 0755) != 0 && errno != EEXIST) {
          files::throwSystemError("cannot create directory", joined(target_, parts, i + 1));
        }
      } else if (S_ISLNK(info.st_mode)) {
        throw OutsideTarget();
      }
      UniqueFd next(::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
        if (errno == ELOOP) throw OutsideTarget();
        files::throwSystemError("cannot open directory", joined(target_, parts, i + 1));
      }
      current = std::move(next);
    }
    return current;
  }

  // Removes what lies at `name` in `dir` (an empty directory or any other kind), so that an entry
  // can take its place as later entries of a tar archive do.
  void clearSlot(int dir, const std::string& name, const std::filesystem::path& shown) const {
    struct stat info {};
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return;
      files::throwSystemError("cannot replace file", shown);
    }
    if (::unlinkat(dir, name.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0) {
      files::throwSystemError("cannot replace file", shown);
    }
  }

  // Runs `make` (which creates `name` in `dir` and returns a negative value with errno set on
  // failure) and retries it once after clearing the slot when something is in the way.
  template <class Make>
  int createFresh(int dir, const std::string& name, const std::filesystem::path& shown, const char* what,
                  Make make) const {
    int result = make();
    if (result < 0 && errno == EEXIST) {
      clearSlot(dir, name, shown);
      result = make();
    }
    if (result < 0) files::throwSystemError(what, shown);
    return result;
  }

  const std::filesystem::path& target() const { return target_; }

 private:
  std::filesystem::path target_;
  UniqueFd root_;
};

class Extraction {
 public:
  Extraction(std::filesystem::path archive, std::filesystem::path target)
      : archivePath_(std::move(archive)), zip_(endsWithZip(archivePath_)), writer_(std::move(target)) {
    reader_.reset(archive_read_new());
    if (!reader_) throw std::bad_alloc();
    if (zip_) {
      archive_read_support_format_zip(reader_.get());
    } else {
      archive_read_support_format_tar(reader_.get());
      archive_read_support_filter_gzip(reader_.get());
    }
    if (archive_read_open_filename(reader_.get(), archivePath_.c_str(), kReadBlock) != ARCHIVE_OK) failArchive();
  }

  asio::awaitable<void> run() {
    for (;;) {
      struct archive_entry* entry = nullptr;
      const int status = archive_read_next_header(reader_.get(), &entry);
      if (status == ARCHIVE_EOF) break;
      if (status < ARCHIVE_WARN) failArchive();
      const char* name = archive_entry_pathname(entry);
      if (name == nullptr) name = archive_entry_pathname_utf8(entry);
      if (name == nullptr)
        throw std::runtime_error("cannot extract " + archivePath_.string() + ": an entry has no name");
      bool outside = false;
      try {
        co_await place(entry);
      } catch (const OutsideTarget&) {
        outside = true;
      }
      if (outside && zip_) {
        throw std::runtime_error("cannot extract " + archivePath_.string() + ": the entry " + name + " lies outside " +
                                 writer_.target().string());
      }
      // A tar entry outside the target is skipped; the next header read passes over its data.
    }
    applyDirectoryModes();
  }

 private:
  [[noreturn]] void failArchive() const {
    const char* reason = archive_error_string(reader_.get());
    throw std::runtime_error("cannot extract " + archivePath_.string() + ": " +
                             (reason != nullptr ? reason : "unknown error"));
  }

  asio::awaitable<void> place(struct archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr) name = archive_entry_pathname_utf8(entry);
    auto parts = entryComponents(name);
    if (!parts) throw OutsideTarget();
    if (parts->empty()) co_return;  // the target directory itself
    const std::filesystem::path shown = joined(writer_.target(), *parts, parts->size());
    const std::string& leaf = parts->back();
    const mode_t mode = archive_entry_perm(entry) & 0777;

    if (const char* linkName = archive_entry_hardlink(entry)) {
      auto source = entryComponents(linkName);
      if (!source || source->empty()) throw OutsideTarget();
      if (*source == *parts) co_return;
      UniqueFd sourceDir = writer_.openDir(*source, source->size() - 1, false);
      UniqueFd dir = writer_.openDir(*parts, parts->size() - 1, true);
      writer_.createFresh(dir.get(), leaf, shown, "cannot create hard link", [&] {
        return ::linkat(sourceDir.get(), source->back().c_str(), dir.get(), leaf.c_str(), 0);
      });
      co_return;
    }

    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR: {
        writer_.openDir(*parts, parts->size(), true);
        directoryModes_.emplace_back(std::move(*parts), mode);
        break;
      }
      case AE_IFLNK: {
        const char* linkTarget = archive_entry_symlink(entry);
        if (linkTarget == nullptr) linkTarget = archive_entry_symlink_utf8(entry);
        if (linkTarget == nullptr) linkTarget = "";
        UniqueFd dir = writer_.openDir(*parts, parts->size() - 1, true);
        writer_.createFresh(dir.get(), leaf, shown, "cannot create symbolic link",
                            [&] { return ::symlinkat(linkTarget, dir.get(), leaf.c_str()); });
        break;
      }
      case AE_IFREG: {
        UniqueFd dir = writer_.openDir(*parts, parts->size() - 1, true);
        UniqueFd file(writer_.createFresh(dir.get(), leaf, shown, "cannot create file", [&] {
          return ::openat(dir.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        }));
        co_await writeData(entry, file.get(), shown);
        if (::fchmod(file.get(), mode) != 0) files::throwSystemError("cannot set permissions", shown);
        if (::close(file.release()) != 0) files::throwSystemError("cannot write file", shown);
        break;
      }
      default:
        // Devices, pipes and sockets have no place in a release archive.
        break;
    }
  }

  asio::awaitable<void> writeData(struct archive_entry* entry, int file, const std::filesystem::path& shown) {
    std::uint64_t end = 0;
    std::uint64_t sinceYield = 0;
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int status = archive_read_data_block(reader_.get(), &block, &size, &offset);
      if (status == ARCHIVE_EOF) break;
      if (status < ARCHIVE_WARN) failArchive();
      const char* data = static_cast<const char*>(block);
      std::size_t left = size;
      off_t at = offset;
      while (left > 0) {
        const ssize_t written = ::pwrite(file, data, left, at);
        if (written < 0) {
          if (errno == EINTR) continue;
          files::throwSystemError("cannot write file", shown);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
        at += written;
      }
      end = std::max<std::uint64_t>(end, static_cast<std::uint64_t>(offset) + size);
      sinceYield += size;
      if (sinceYield >= kYieldEvery) {
        sinceYield = 0;
        // Unpacking a large program takes a while: let the event loop's other tasks run.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    }
    // A sparse file may end in a hole that no data block covers.
    if (archive_entry_size_is_set(entry) && static_cast<std::uint64_t>(archive_entry_size(entry)) > end) {
      if (::ftruncate(file, archive_entry_size(entry)) != 0) files::throwSystemError("cannot write file", shown);
    }
  }

  // Directories get their stored modes last, deepest first, so that a read-only directory does
  // not stop its own entries from being written.
  void applyDirectoryModes() {
    std::stable_sort(directoryModes_.begin(), directoryModes_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [parts, mode] : directoryModes_) {
      UniqueFd dir;
      try {
        dir = writer_.openDir(parts, parts.size(), false);
      } catch (const OutsideTarget&) {
        continue;  // a later entry put a symbolic link in its place
      } catch (const std::filesystem::filesystem_error& error) {
        // A later entry put a file in its place.
        if (error.code() == std::errc::not_a_directory) continue;
        throw;
      }
      if (::fchmod(dir.get(), mode) != 0)
        files::throwSystemError("cannot set permissions", joined(writer_.target(), parts, parts.size()));
    }
  }

  std::filesystem::path archivePath_;
  bool zip_;
  TreeWriter writer_;
  std::unique_ptr<struct archive, ReaderFree> reader_;
  std::vector<std::pair<std::vector<std::string>, mode_t>> directoryModes_;
};

}  // namespace

std::optional<std::vector<std::string>> entryComponents(std::string_view entryPath) {
  if (entryPath.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= entryPath.size()) {
    std::size_t end = entryPath.find('/', start);
    if (end == std::string_view::npos) end = entryPath.size();
    const std::string_view part = entryPath.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

asio::awaitable<void> extractArchive(std::filesystem::path archive, std::filesystem::path target) {
  files::ensureDir(target);
  Extraction extraction(std::move(archive), std::move(target));
  co_await extraction.run();
}

}  // namespace cairnfield::installer
