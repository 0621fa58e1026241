#include "agent/state/daemon_lock.hpp"

#include "agent/base/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace cairnfield {
namespace {

// A write lock over the whole file.
struct flock wholeFile(short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 0;
  return range;
}

}  // namespace

std::optional<DaemonLock> DaemonLock::acquire(const StatePaths& paths) {
  const std::filesystem::path path = paths.daemonLockFile();
  files::ensureDir(paths.stateDir());
  // Close-on-exec: no child (Git, Caddy, an application) may hold the file open.
  UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!file) files::throwSystemError("cannot open the daemon lock", path);
  struct flock range = wholeFile(F_WRLCK);
  if (::fcntl(file.get(), F_OFD_SETLK, &range) != 0) {
    if (errno == EACCES || errno == EAGAIN) return std::nullopt;
    files::throwSystemError("cannot lock", path);
  }
  // The pid as text, for people and tools that read the file; the lock itself is what counts.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(file.get(), 0) != 0 || ::pwrite(file.get(), pid.data(), pid.size(), 0) < 0) {
    files::throwSystemError("cannot write", path);
  }
  return DaemonLock(std::move(file));
}

std::optional<DaemonLock::Holder> DaemonLock::holder(const StatePaths& paths) {
  UniqueFd file(::open(paths.daemonLockFile().c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  struct flock range = wholeFile(F_WRLCK);
  if (::fcntl(file.get(), F_OFD_GETLK, &range) != 0 || range.l_type == F_UNLCK) return std::nullopt;
  // The kernel does not tell an open-file-description lock's process; the file does.
  char text[32] = {};
  const ssize_t got = ::pread(file.get(), text, sizeof text - 1, 0);
  Holder held;
  if (got > 0) {
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    if (end != text && *end == '\n' && pid > 0) held.pid = static_cast<pid_t>(pid);
  }
  return held;
}

}  // namespace cairnfield
