/*
 * Starts real shell processes and inspects them through /proc, their log file and their handles.
 * The main test forks a starter that launches an application, reports its handle through a pipe
 * and exits; the test then checks the orphan, appends a second start to its log and stops it. The
 * other test covers a start that cannot succeed.
 */
#include "agent/host/processes/detached_start.hpp"

#include "agent/base/unique_fd.hpp"
#include "agent/exec/command_runner.hpp"
#include "agent/host/processes/kill_trees.hpp"
#include "agent/host/processes/start_time.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/random_id.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

namespace cairnfield::processes {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using cairnfield::testing::readFile;

using cairnfield::testing::eventually;

// Fields 3 on of /proc/<pid>/stat: state, ppid, pgrp, session, ...
std::vector<std::string> statFields(int pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name in parentheses may itself hold blanks or parentheses, so the search is for
  // the last one; two characters on, the state begins. Index 0 is thus field 3, and indexes 1 to 3
  // are parent, group and session.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

using cairnfield::testing::randomProjectId;

// Kills the process group of every pid it holds when the test ends.
struct GroupKiller {
  std::vector<int> pids;
  ~GroupKiller() {
    // A negative number addresses a whole group, which works because each start leads its own. The
    // pids must be above 1: 0 would hit the test's own group, and 1 every process it may signal.
    for (int pid : pids) ::kill(-pid, SIGKILL);
  }
};

TEST(DetachedStartTest, ApplicationOutlivesItsStarterAndIsRecognisedAgain) {
  testing::TempDir dir;
  // The quote and the blank test the quoting in the prefix that changes directory.
  const auto cwd = dir / "it's here";
  std::filesystem::create_directories(cwd);
  const auto logFile = dir / "logs" / "app.log";
  const std::string projectId = randomProjectId();

  // A starter process starts the application and ends, as an agent that is restarted would.
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  UniqueFd channelRead(channel[0]);
  UniqueFd channelWrite(channel[1]);
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    // The loop is made after the fork, so the child shares no loop state with the test process.
    asio::io_context loop;
    DetachedStart start;
    start.cwd = cwd;
    start.env = {{"CAIRNFIELD_PROJECT_ID", projectId}};
    start.logFile = logFile;
    // With the null device as input, `read` fails at once and "stdin-null" is printed. `exec` lets
    // sleep replace the shell, so the reported pid stays the application's.
    start.script =
        "echo \"tag=$CAIRNFIELD_PROJECT_ID cwd=$(pwd)\"; echo oops >&2; "
        "if read line; then echo stdin-open; else echo stdin-null; fi; exec sleep 30";
    const ProcessHandle handle = spawnDetached(loop.get_executor(), start);
    const std::string text = std::to_string(handle.pid) + " " + std::to_string(handle.startedAt);
    [[maybe_unused]] auto written = ::write(channel[1], text.data(), text.size());
    ::_exit(0);
  }
  // While the test holds a write end itself, the read below could not see the end of input if the
  // starter wrote nothing.
  channelWrite.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(starter, &status, 0), starter);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  char buffer[128] = {};
  // One byte of the zeroed buffer is left over, so the text is always terminated.
  ASSERT_GT(::read(channelRead.get(), buffer, sizeof buffer - 1), 0);
  ProcessHandle handle;
  std::istringstream(buffer) >> handle.pid >> handle.startedAt;
  // Set up before the checks, so that the application is killed even when one of them fails.
  GroupKiller killer{{handle.pid}};

  // The starter is gone; the application runs on, recognised by pid and start time.
  EXPECT_TRUE(isAlive(handle));
  EXPECT_NEAR(*readStartTime(handle.pid), handle.startedAt, 50);
  const auto fields = statFields(handle.pid);
  // The dead starter can no longer be the parent; the system has given the application a new one.
  EXPECT_NE(fields[1], std::to_string(starter));
  EXPECT_EQ(fields[2], std::to_string(handle.pid)) << "own process group";
  EXPECT_EQ(fields[3], std::to_string(handle.pid)) << "own session";

  const std::string expected = "tag=" + projectId + " cwd=" + cwd.string() + "\noops\nstdin-null\n";
  // The application writes on its own time, so the log is polled until the full text is there.
  EXPECT_TRUE(eventually([&] { return readFile(logFile) == expected; })) << readFile(logFile);

  // A second start appends to the same log.
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    DetachedStart second;
    second.cwd = cwd;
    second.logFile = logFile;
    second.script = "echo second";
    const ProcessHandle next = spawnDetached(loop.get_executor(), second);
    killer.pids.push_back(next.pid);
    asio::steady_timer timer(loop);
    // The wait gives the loop back between looks at the file and ends once the log has grown
    // beyond the first application's output.
    while (readFile(logFile).size() == expected.size()) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // The first application is still in its sleep here, so this stops a running process and not
    // one that ended by itself.
    co_await stopProcess(handle);
  });
  EXPECT_EQ(readFile(logFile), expected + "second\n");
  EXPECT_FALSE(isAlive(handle));
}

TEST(DetachedStartTest, MissingWorkingDirectoryFailsToSpawn) {
  testing::TempDir dir;
  asio::io_context loop;
  DetachedStart start;
  start.cwd = dir / "missing";
  // The log's directory exists, so the missing working directory is what makes the start fail.
  start.logFile = dir / "app.log";
  start.script = "./run.sh";
  try {
    spawnDetached(loop.get_executor(), start);
    FAIL() << "the start did not fail";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "failed to spawn \"./run.sh\" in " + (dir / "missing").string());
    // The outer text names script and directory; the runner's own error must still be nested
    // inside it.
    EXPECT_THROW(std::rethrow_if_nested(error), exec::CommandError);
  }
}

}  // namespace
}  // namespace cairnfield::processes
