// A recorded application whose pid another program has taken since is never signalled: the
// start time in the handle tells the two apart. The reuse is real: the kernel is asked to hand
// the old pid to the next process (ns_last_pid), as happens by itself once pids wrap.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "agent/host/processes/kill_trees.hpp"
#include "agent/host/processes/start_time.hpp"
#include "tests/support/run_loop.hpp"

extern char** environ;

namespace cairnfield::processes {
namespace {

using namespace std::chrono_literals;

pid_t spawnSleep() {
  char program[] = "/bin/sleep";
  char seconds[] = "60";
  char* arguments[] = {program, seconds, nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program, nullptr, nullptr, arguments, environ) != 0) return -1;
  return pid;
}

void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A new process with the pid `pid`, or nothing when the system does not let the test choose it.
std::optional<pid_t> spawnWithPid(pid_t pid) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    {
      std::ofstream next("/proc/sys/kernel/ns_last_pid");
      if (!(next << pid - 1 << std::flush)) return std::nullopt;
    }
    const pid_t spawned = spawnSleep();
    if (spawned == pid) return spawned;
    killAndReap(spawned);  // another process took the pid first
  }
  return std::nullopt;
}

TEST(PidReuseTest, AHandleWhosePidAnotherProgramTookIsNeitherAliveNorSignalled) {
  const pid_t application = spawnSleep();
  ASSERT_GT(application, 0);
  const auto startedAt = readStartTime(application);
  ASSERT_TRUE(startedAt);
  const ProcessHandle handle{application, *startedAt};
  EXPECT_TRUE(isAlive(handle));
  killAndReap(application);
  // Start times within kStartTimeTolerance of each other count as one (the tolerance absorbs
  // clock adjustments between two readings), so the newcomer starts later than that.
  std::this_thread::sleep_for(kStartTimeTolerance + 500ms);

  const auto newcomer = spawnWithPid(application);
  if (!newcomer) GTEST_SKIP() << "this system does not let a test choose the next pid (kernel.ns_last_pid)";
  EXPECT_FALSE(isAlive(handle));
  testing::runLoop([&](auto&) { return stopProcess(handle); }, 30s);
  EXPECT_EQ(::kill(*newcomer, 0), 0) << "the program that took the pid over was signalled";
  int status = 0;
  EXPECT_EQ(::waitpid(*newcomer, &status, WNOHANG), 0) << "the program that took the pid over has ended";
  killAndReap(*newcomer);
}

}  // namespace
}  // namespace cairnfield::processes
