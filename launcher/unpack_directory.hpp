#pragma once
// The directory that holds one run's unpacked files, removed with everything in it when the run ends.

#include <string>
#include <string_view>

#include "launcher/file_descriptor.hpp"

namespace cairnfield::launcher {

// Prefix of every unpack directory's name; a random decimal number follows it.
inline constexpr std::string_view kUnpackDirectoryPrefix = "strox-cairnfield-";

// `directory` and `name` joined by one "/".
std::string joinPath(std::string_view directory, std::string_view name);

// The system's temporary directory: $TMPDIR when it is set and not empty, else /tmp; made absolute against the
// working directory.
std::string systemTempDirectory();

// A new directory "strox-cairnfield-<random>" with mode 0700, owned by this object and removed by it.
class UnpackDirectory {
 public:
  // Creates the directory inside `parent`, retrying names that exist; throws std::system_error.
  explicit UnpackDirectory(const std::string& parent);
  // Removes the directory and everything in it, without following symbolic links; errors are ignored.
  ~UnpackDirectory();
  UnpackDirectory(const UnpackDirectory&) = delete;
  UnpackDirectory& operator=(const UnpackDirectory&) = delete;

  // The directory's absolute path.
  const std::string& path() const { return path_; }
  // A descriptor of the directory itself: files are made relative to it, never through a path lookup.
  int fd() const { return fd_.get(); }

 private:
  std::string path_;
  FileDescriptor fd_;
};

// Removes everything inside the directory open as `directoryFd`, depth first, without following symbolic links.
// Entries that cannot be removed stay; errors are ignored.
void removeDirectoryContents(int directoryFd);

}  // namespace cairnfield::launcher
