#pragma once
// Unpacking beside the installed program: an archive is unpacked into a staging directory inside
// the install directory, and its content moves into place only once it is complete, the program's
// binary last. An unpack that fails or is cut short never leaves a binary behind.

#include <filesystem>

namespace cairnfield::installer {

// A fresh directory `.unpack-XXXXXX` (mode 0700) inside a given directory, removed with
// everything left in it when the object goes away.
class StagingDir {
 public:
  explicit StagingDir(const std::filesystem::path& parent);
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  ~StagingDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets the mode of the unpacked binary at `binary` (inside `staged`) to 0755. A symbolic link is
// followed only as far as it stays inside `staged`; a missing binary fails with the file system's
// error.
void makeExecutable(const std::filesystem::path& binary, const std::filesystem::path& staged);

// Moves the content of `staged` into `installDir`: an entry missing there is moved whole, a
// directory present on both sides is merged entry by entry, any other entry replaces the one
// there (symbolic links are replaced, never followed). The entry leading to `last` (a path inside
// `staged`) is moved after all others. Fails with the file system's error, for example when a
// file would replace a directory.
void moveIntoPlace(const std::filesystem::path& staged, const std::filesystem::path& installDir,
                   const std::filesystem::path& last);

}  // namespace cairnfield::installer
