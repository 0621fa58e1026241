/*
 * Checks the daemon lock against the real kernel: within one process, across a forked child that
 * is killed, and with a path that cannot be opened. One process can play two daemons because the
 * lock belongs to the open file, and each acquire opens the file anew.
 */
#include "agent/state/daemon_lock.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "agent/base/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace cairnfield {
namespace {

// Gives nullopt both for no holder and for a holder without a pid, so a test that must tell these
// apart asks holder directly.
std::optional<pid_t> holderPid(const StatePaths& paths) {
  const auto holder = DaemonLock::holder(paths);
  return holder ? holder->pid : std::nullopt;
}

TEST(DaemonLockTest, OneHolderPerStateDirectoryUntilItEnds) {
  testing::TempDir dir;
  const StatePaths paths(dir / "home");
  EXPECT_EQ(DaemonLock::holder(paths), std::nullopt) << "no file, no holder";

  std::optional<DaemonLock> lock = DaemonLock::acquire(paths);
  ASSERT_TRUE(lock.has_value()) << "the state directory is created for the lock";
  EXPECT_EQ(files::readText(paths.daemonLockFile()), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(holderPid(paths), ::getpid()) << "reading the file did not drop the lock";
  EXPECT_EQ(DaemonLock::acquire(paths), std::nullopt) << "a second daemon on the same home is refused";
  // acquire truncates the file only once it has the lock, so the refused attempt left the pid
  // intact.
  EXPECT_EQ(holderPid(paths), ::getpid()) << "neither asking nor a refusal takes the lock away";
  EXPECT_TRUE(DaemonLock::acquire(StatePaths(dir / "other")).has_value()) << "another home is another daemon's";

  lock.reset();
  EXPECT_EQ(DaemonLock::holder(paths), std::nullopt);
  EXPECT_TRUE(DaemonLock::acquire(paths).has_value());

  // A holder that names no pid yet is still a holder.
  lock = DaemonLock::acquire(paths);
  // Emptying the file imitates the moment between taking the lock and writing the pid.
  std::filesystem::resize_file(paths.daemonLockFile(), 0);
  ASSERT_TRUE(DaemonLock::holder(paths).has_value());
  EXPECT_EQ(holderPid(paths), std::nullopt);
}

TEST(DaemonLockTest, AProcessKilledOutrightLeavesNoStaleLock) {
  testing::TempDir dir;
  const StatePaths paths(dir / "home");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    const std::optional<DaemonLock> held = DaemonLock::acquire(paths);
    const char answer = held ? 'y' : 'n';
    if (::write(ready[1], &answer, 1) != 1) ::_exit(2);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char answer = 0;
  // Blocks until the child has tried for the lock. With the parent's write end closed, a child
  // that dies early gives 0 bytes here instead of a hang.
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(answer, 'y');
  EXPECT_EQ(DaemonLock::acquire(paths), std::nullopt);

  ::kill(child, SIGKILL);
  // Waiting for the child makes sure that it has ended, and its open files with it, before the
  // lock is asked about.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(holderPid(paths), std::nullopt);
  EXPECT_TRUE(DaemonLock::acquire(paths).has_value()) << "SIGKILL left the file behind but not the lock";
}

TEST(DaemonLockTest, AStateDirectoryThatCannotHoldTheFileIsAnError) {
  testing::TempDir dir;
  const StatePaths paths(dir / "home");
  // A directory cannot be opened for writing, so acquire fails before it gets to the lock.
  std::filesystem::create_directories(paths.daemonLockFile());
  EXPECT_THROW(DaemonLock::acquire(paths), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace cairnfield
