/*
 * Turns a path into its absolute, normalised form and builds existence tests, directory creation
 * and whole-file reads on that. Each operation resolves its argument through resolvePath, so the
 * errors raised here name the absolute path. The two existence tests share one stat query and
 * differ only in the file type they ask for; ensureFile passes the parent directory on to
 * ensureDir.
 */
#include "agent/base/files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace cairnfield::files {

namespace fs = std::filesystem;

fs::path resolvePath(const fs::path& path) {
  if (path.is_absolute()) return path.lexically_normal();
  // With the working directory /w, "x/../y" becomes /w/y by text alone; x need not exist.
  return (fs::current_path() / path).lexically_normal();
}

namespace {

// Follows symbolic links; nothing there, or a component that is no directory, is "absent".
bool existsAs(const fs::path& path, mode_t type) {
  const fs::path full = resolvePath(path);
  struct stat status {};
  // The S_IFMT mask drops the permission bits, leaving only the file type to compare.
  if (::stat(full.c_str(), &status) == 0) return (status.st_mode & S_IFMT) == type;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throwSystemError("cannot inspect path", full);
}

}  // namespace

void throwSystemError(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

bool fileExists(const fs::path& path) { return existsAs(path, S_IFREG); }

bool dirExists(const fs::path& path) { return existsAs(path, S_IFDIR); }

fs::path ensureFile(const fs::path& path) {
  const fs::path full = resolvePath(path);
  ensureDir(full.parent_path());
  return full;
}

void ensureDir(const fs::path& path) {
  const fs::path full = resolvePath(path);
  std::error_code error;
  fs::create_directories(full, error);
  if (error) throw fs::filesystem_error("cannot create directory", full, error);
}

std::string readText(const fs::path& path) {
  std::ifstream in(resolvePath(path), std::ios::binary);
  if (!in) {
    throw fs::filesystem_error("cannot open file", resolvePath(path), std::error_code(errno, std::generic_category()));
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) {
    throw fs::filesystem_error("cannot read file", resolvePath(path), std::make_error_code(std::errc::io_error));
  }
  return std::move(content).str();
}

}  // namespace cairnfield::files
