#pragma once
// One daemon per state directory. The daemon holds an exclusive lock on `daemon.lock` in the state
// directory for its whole life. The kernel releases the lock when the process ends, however it
// ends (SIGKILL included), so a stale lock never blocks the next daemon. The lock belongs to the
// open file (an open-file-description lock), so no other open and close of the file, in the
// daemon or elsewhere, can drop it; the file holds the holder's pid as text.

#include "agent/base/unique_fd.hpp"
#include "agent/state/state_paths.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace cairnfield {

class DaemonLock {
 public:
  // Takes the lock of the state directory of `paths`, creating the directory and the file when
  // missing, and writes this process's pid into the file. Nothing when another process holds it.
  // Throws std::filesystem::filesystem_error when the file cannot be opened or locked.
  static std::optional<DaemonLock> acquire(const StatePaths& paths);

  // Who holds the lock of a state directory: nobody, or a daemon whose pid the file names (no pid
  // when the file names none yet: the holder writes it just after it took the lock).
  struct Holder {
    std::optional<pid_t> pid;
  };

  // The holder of the lock of the state directory of `paths`, or nothing when no process holds it
  // (the file may be missing). Never takes the lock.
  static std::optional<Holder> holder(const StatePaths& paths);

  DaemonLock(DaemonLock&&) noexcept = default;
  DaemonLock& operator=(DaemonLock&&) noexcept = default;

  // Releases the lock.
  ~DaemonLock() = default;

 private:
  explicit DaemonLock(UniqueFd file) : file_(std::move(file)) {}

  UniqueFd file_;
};

}  // namespace cairnfield
