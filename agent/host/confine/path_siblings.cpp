#include "agent/host/confine/path_siblings.hpp"

#include "agent/base/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cairnfield::confine {
namespace {

namespace fs = std::filesystem;

struct CloseDirectory {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

// Visits every entry of the directory `ancestor` (at `where`) but `skipped`.
void visitEntriesBut(int ancestor, const fs::path& where, std::string_view skipped,
                     const std::function<void(const PathSibling&)>& visit) {
  // The listing takes a descriptor of its own, which closedir closes.
  UniqueFd listed(::openat(ancestor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed) return;
  const std::unique_ptr<DIR, CloseDirectory> directory(::fdopendir(listed.get()));
  if (!directory) return;
  listed.release();
  while (const dirent* entry = ::readdir(directory.get())) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == ".." || name == skipped || entry->d_type == DT_LNK) continue;
    const UniqueFd fd(::openat(ancestor, entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) continue;
    bool isDirectory = entry->d_type == DT_DIR;
    // Only file systems that do not tell the kind in the listing cost a status.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat status {};
      if (::fstat(fd.get(), &status) != 0 || S_ISLNK(status.st_mode)) continue;
      isDirectory = S_ISDIR(status.st_mode);
    }
    visit(PathSibling{.path = where / name, .fd = fd.get(), .isDirectory = isDirectory});
  }
}

}  // namespace

void visitSiblingsAlong(const fs::path& dir, const std::function<void(const PathSibling&)>& visit) {
  if (!dir.is_absolute()) throw std::invalid_argument("not an absolute path: " + dir.string());
  UniqueFd ancestor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  fs::path where = "/";
  for (const fs::path& component : dir.relative_path()) {
    const std::string name = component.string();
    if (name.empty()) continue;
    if (name == "." || name == "..") throw std::invalid_argument("not a normal path: " + dir.string());
    visitEntriesBut(ancestor.get(), where, name, visit);
    // Through the descriptor, never through a symbolic link, to the next ancestor.
    UniqueFd next(::openat(ancestor.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) break;
    ancestor = std::move(next);
    where /= name;
  }
}

}  // namespace cairnfield::confine
