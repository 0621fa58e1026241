#include "agent/host/confine/path_siblings.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string_view>

namespace cairnfield::confine {
namespace {

namespace fs = std::filesystem;

// Opens every entry of the directory `ancestor` (at `where`) but `skipped`, into `siblings`.
void openEntriesBut(int ancestor, const fs::path& where, std::string_view skipped, std::vector<PathSibling>& siblings) {
  // The listing takes a descriptor of its own, which closedir closes.
  const int listed = ::openat(ancestor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* directory = ::fdopendir(listed);
  if (directory == nullptr) {
    ::close(listed);
    return;
  }
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == ".." || name == skipped) continue;
    UniqueFd fd(::openat(ancestor, entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) continue;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || S_ISLNK(status.st_mode)) continue;
    siblings.push_back({.path = where / name, .fd = std::move(fd), .isDirectory = S_ISDIR(status.st_mode)});
  }
  ::closedir(directory);
}

}  // namespace

std::vector<PathSibling> openSiblingsAlong(const fs::path& dir) {
  if (!dir.is_absolute()) throw std::invalid_argument("not an absolute path: " + dir.string());
  std::vector<PathSibling> siblings;
  UniqueFd ancestor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  fs::path where = "/";
  for (const fs::path& component : dir.relative_path()) {
    const std::string name = component.string();
    if (name.empty()) continue;
    if (name == "." || name == "..") throw std::invalid_argument("not a normal path: " + dir.string());
    openEntriesBut(ancestor.get(), where, name, siblings);
    // Through the descriptor, never through a symbolic link, to the next ancestor.
    UniqueFd next(::openat(ancestor.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) break;
    ancestor = std::move(next);
    where /= name;
  }
  return siblings;
}

}  // namespace cairnfield::confine
