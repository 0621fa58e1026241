/*
 * Creates a temporary directory inside a given parent, sets the mode of a binary unpacked in it,
 * and moves the unpacked content out by renames. The mode has to be set while the binary is still
 * staged, so that it arrives already executable; the destructor then clears whatever was not
 * moved.
 */
#include "agent/host/installer/unpack_staging.hpp"

#include "agent/base/files.hpp"

#include <stdlib.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace cairnfield::installer {
namespace fs = std::filesystem;

namespace {

// True when `path` is `ancestor` or lies below it (both in lexically normal form).
bool isWithin(const fs::path& path, const fs::path& ancestor) {
  // For equal paths the result is ".", below the ancestor it is like "bin/mise", beside it
  // "../other"; it is empty when no relative path exists, which counts as outside.
  const fs::path relative = path.lexically_relative(ancestor);
  return !relative.empty() && *relative.begin() != "..";
}

void merge(const fs::path& from, const fs::path& to, const fs::path& last) {
  std::optional<fs::path> deferred;
  std::vector<fs::path> children;
  // The children are collected before the first rename, so the iteration never runs over a
  // directory that is being changed.
  for (const auto& child : fs::directory_iterator(from)) {
    // With `last` at s/mise/bin/mise, s/mise is put off here, then s/mise/bin and the file itself
    // in the recursive calls.
    if (isWithin(last, child.path())) {
      deferred = child.path();
    } else {
      children.push_back(child.path());
    }
  }
  if (deferred) children.push_back(*deferred);
  for (const fs::path& source : children) {
    const fs::path destination = to / source.filename();
    // symlink_status does not follow links, so a link to a directory is renamed as an entry rather
    // than merged into.
    if (fs::is_directory(fs::symlink_status(source)) && fs::is_directory(fs::symlink_status(destination))) {
      merge(source, destination, last);
    } else {
      fs::rename(source, destination);
    }
  }
}

}  // namespace

StagingDir::StagingDir(const fs::path& parent) {
  std::string pattern = (parent / ".unpack-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so afterwards `pattern` holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    files::throwSystemError("cannot create directory", parent);
  }
  path_ = pattern;
}

StagingDir::~StagingDir() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void makeExecutable(const fs::path& binary, const fs::path& staged) {
  const fs::path resolved = fs::canonical(binary);
  // Both sides are canonical, so a link in the path of `staged` itself does not make an inside
  // binary look outside.
  if (!isWithin(resolved, fs::canonical(staged))) {
    throw fs::filesystem_error("cannot set permissions: the binary links outside its archive", binary,
                               std::make_error_code(std::errc::permission_denied));
  }
  fs::permissions(resolved, fs::perms(0755), fs::perm_options::replace);
}

void moveIntoPlace(const fs::path& staged, const fs::path& installDir, const fs::path& last) {
  merge(staged, installDir, last.lexically_normal());
}

}  // namespace cairnfield::installer
