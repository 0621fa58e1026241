/*
 * Creates a private directory under a random name, holds it open, and later empties and removes
 * it. The constructor lets mkdir decide whether a name is free, and the destructor works from the
 * open descriptor, descending through child descriptors before the directory itself is removed by
 * path.
 */
#include "launcher/unpack_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace cairnfield::launcher {
namespace {

constexpr int kNameAttempts = 10000;

std::uint32_t randomNumber() {
  std::uint32_t value = 0;
  // A signal can interrupt the call before it delivers anything; that case is tried again.
  while (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "getrandom");
  }
  return value;
}

// Collects the names before the caller deletes anything, so no listing is being read while its
// directory changes. If the directory cannot be listed, the result is empty.
std::vector<std::string> entryNames(int directoryFd) {
  std::vector<std::string> names;
  // closedir closes the descriptor that fdopendir took over, so a duplicate is used to keep the
  // caller's open. Both share one read position, hence the rewind below.
  const int listFd = ::fcntl(directoryFd, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return names;
  DIR* listing = ::fdopendir(listFd);
  if (listing == nullptr) {
    ::close(listFd);
    return names;
  }
  ::rewinddir(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    // Following these two would make the recursive removal loop on the directory itself or climb
    // into its parent.
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

}  // namespace

std::string joinPath(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path += name;
  return path;
}

std::string systemTempDirectory() {
  const char* configured = std::getenv("TMPDIR");
  std::string directory = configured != nullptr && *configured != '\0' ? configured : "/tmp";
  if (directory.front() == '/') return directory;
  // The runtime's path is handed to the child as an absolute path, whatever TMPDIR says.
  std::string workingDirectory(PATH_MAX, '\0');
  if (::getcwd(workingDirectory.data(), workingDirectory.size()) == nullptr) return directory;
  workingDirectory.resize(workingDirectory.find('\0'));
  return joinPath(workingDirectory, directory);
}

UnpackDirectory::UnpackDirectory(const std::string& parent) {
  for (int attempt = 0;; ++attempt) {
    std::string candidate = joinPath(parent, std::string(kUnpackDirectoryPrefix) + std::to_string(randomNumber()));
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      path_ = std::move(candidate);
      break;
    }
    // Another error than an existing name would not go away with a new number, so it ends the loop
    // at once.
    if (errno != EEXIST || attempt + 1 >= kNameAttempts) {
      throw std::system_error(errno, std::generic_category(),
                              "mkdir " + joinPath(parent, std::string(kUnpackDirectoryPrefix) + "*"));
    }
  }
  fd_ = FileDescriptor(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd_ || ::fchmod(fd_.get(), 0700) != 0) {
    // rmdir may overwrite errno. The cleanup is done here because a destructor does not run when
    // its constructor throws.
    const int error = errno;
    ::rmdir(path_.c_str());
    throw std::system_error(error, std::generic_category(), "open " + path_);
  }
}

UnpackDirectory::~UnpackDirectory() {
  removeDirectoryContents(fd_.get());
  fd_.close();
  ::rmdir(path_.c_str());
}

void removeDirectoryContents(int directoryFd) {
  for (const std::string& name : entryNames(directoryFd)) {
    if (::unlinkat(directoryFd, name.c_str(), 0) == 0) continue;
    // These are the errors for unlinking a directory (EISDIR on Linux, EPERM in POSIX). Symbolic
    // links were already unlinked above as links, and O_NOFOLLOW below refuses one that takes the
    // directory's place.
    if (errno != EISDIR && errno != EPERM) continue;
    FileDescriptor child(::openat(directoryFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) continue;
    removeDirectoryContents(child.get());
    child.close();
    ::unlinkat(directoryFd, name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace cairnfield::launcher
