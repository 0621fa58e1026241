/*
 * Exercises the command runner against real processes, mostly short shell scripts, and checks
 * output, error text, timeouts, cancellation, environment, descriptors and signals. Runs that
 * should succeed go through runNow, which drives an event loop until the result is there; runs
 * that should fail go through commandErrorOf, which hands back the CommandError for inspection.
 * Process state is read from /proc, and scripts report pids through files in the fixture's
 * temporary directory. After each test the fixture looks for zombie children, so a test that forks
 * or starts a process itself must also see it reaped.
 */
#include "agent/exec/command_runner.hpp"

#include "agent/base/unique_fd.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace cairnfield::exec {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using cairnfield::testing::readFile;

// The fields of /proc/<pid>/stat from the state on (state, ppid, pgrp, session, tty_nr, ...).
std::vector<std::string> statFields(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself contain spaces or parentheses, so the
  // last ')' is the one that ends it: "12 (a) b) S 1 12" must yield "S", "1", "12".
  const auto close = stat.rfind(')');
  // Text without a ')' gives no fields, which processEnded takes for a process that is gone.
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Gone, or ended and left to a parent other than this test process.
bool processEnded(pid_t pid) {
  const auto fields = statFields(pid);
  // A zombie counts as ended because an orphan is reaped by whichever process adopts it, at a time
  // the test does not control.
  return fields.empty() || fields[0] == "Z" || fields[0] == "X";
}

// Finds direct children of this process that ended without being waited for, by comparing the
// parent pid in fields[1] with our own.
std::vector<pid_t> zombieChildren() {
  std::vector<pid_t> zombies;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // /proc also holds entries such as "self" and "meminfo", on which std::stoi would throw.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto fields = statFields(std::stoi(name));
    // A process can vanish between the directory listing and the read, so the size is checked
    // before the fields are used.
    if (fields.size() > 1 && fields[0] == "Z" && std::stoi(fields[1]) == ::getpid()) zombies.push_back(std::stoi(name));
  }
  return zombies;
}

using cairnfield::testing::eventually;

// The pid that a shell wrote into `path`; 0 while it has written none.
pid_t pidIn(const std::filesystem::path& path) {
  pid_t pid = 0;
  // The shell's redirection creates the file before echo writes to it, so an empty file is a
  // normal state and reads as 0.
  std::istringstream(readFile(path)) >> pid;
  return pid;
}

// The pid that a shell wrote into `path`, once it is there.
pid_t waitForPid(const std::filesystem::path& path) {
  pid_t pid = 0;
  // The assignment inside the condition keeps the last pid read; if the wait gives up, the caller
  // gets 0.
  eventually([&] { return (pid = pidIn(path)) > 0; });
  return pid;
}

// Takes a function instead of a ready awaitable, so that the run is created only once runLoop has
// its loop.
RunResult runNow(std::function<asio::awaitable<RunResult>()> start) {
  return testing::runLoop([&](asio::io_context&) { return start(); });
}

// Runs a command that is expected to fail and returns its error. If it fails in another way or not
// at all, the test is marked as failed and an error built from an empty CommandFailure comes back,
// so the caller's checks can still be evaluated.
CommandError commandErrorOf(std::function<asio::awaitable<RunResult>()> start) {
  auto error = testing::errorAs<CommandError>(testing::failureOfRun([&](asio::io_context&) { return start(); }));
  if (!error) ADD_FAILURE() << "the run did not fail with a CommandError";
  return error.value_or(CommandError(CommandFailure{}));
}

// Gives each test its own temporary directory and, after the test body, requires that the runner
// and the test have left no zombie child.
class CommandRunnerTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_THAT(zombieChildren(), IsEmpty()); }
  testing::TempDir dir_;
};

TEST_F(CommandRunnerTest, FinishedRunKeepsOutputWithOneFinalLineBreakRemoved) {
  struct Case {
    const char* printed;
    const char* expected;
  };
  // At most one final "\n" or "\r\n" goes: "a\n\n" keeps its first line break, and a lone "\r" is
  // no line break and stays.
  for (const Case& c : {Case{"a\\n", "a"}, Case{"a\\n\\n", "a\n"}, Case{"a\\r\\n", "a"}, Case{"a\\r", "a\r"},
                        Case{"a", "a"}, Case{"", ""}, Case{"\\n", ""}}) {
    // The doubled backslashes leave escapes such as \n in the script, which the shell's printf
    // turns into the real characters, once for each stream.
    const std::string script = "printf '" + std::string(c.printed) + "'; printf '" + c.printed + "' >&2";
    const auto result = runNow([&] { return runShell(script, {}); });
    EXPECT_EQ(result.stdout, c.expected) << script;
    EXPECT_EQ(result.stderr, c.expected) << script;
    EXPECT_EQ(result.exitCode, 0);
  }

  // Arguments reach the program as they are, without a shell in between.
  const auto result = runNow([] { return run("printf", {"%s|%s", "two words", "$HOME;"}, {}); });
  EXPECT_EQ(result.stdout, "two words|$HOME;");
}

TEST_F(CommandRunnerTest, FailureMessagesNameTheEndAndCarryTheOutput) {
  struct Case {
    const char* script;
    const char* message;
    std::optional<int> exitCode;
    std::optional<std::string> signal;
  };
  // A run has either an exit code or a signal. "exit 15" stands next to SIGTERM, which is signal
  // 15, to show that the two are not confused. In the message stderr comes before stdout, each
  // after a blank line, and an empty stream adds nothing.
  const Case cases[] = {
      {"exit 3", "Command failed with exit code 3: exit 3", 3, std::nullopt},
      {"exit 15", "Command failed with exit code 15: exit 15", 15, std::nullopt},
      {"kill -TERM $$", "Command was killed with SIGTERM (Termination): kill -TERM $$", std::nullopt, "SIGTERM"},
      {"kill -USR1 $$", "Command was killed with SIGUSR1 (Application-specific signal): kill -USR1 $$", std::nullopt,
       "SIGUSR1"},
      {"kill -KILL $$", "Command was killed with SIGKILL (Forced termination): kill -KILL $$", std::nullopt, "SIGKILL"},
      {"echo out; echo err >&2; exit 2",
       "Command failed with exit code 2: echo out; echo err >&2; exit 2\n\nerr\n\nout", 2, std::nullopt},
      {"echo out; exit 1", "Command failed with exit code 1: echo out; exit 1\n\nout", 1, std::nullopt},
      {"echo err >&2; kill $$", "Command was killed with SIGTERM (Termination): echo err >&2; kill $$\n\nerr",
       std::nullopt, "SIGTERM"},
  };
  for (const Case& c : cases) {
    const auto error = commandErrorOf([&] { return runShell(c.script, {}); });
    EXPECT_EQ(error.what(), std::string(c.message));
    EXPECT_EQ(error.commandLine, c.script);
    EXPECT_EQ(error.exitCode, c.exitCode) << c.script;
    EXPECT_EQ(error.signal, c.signal) << c.script;
    EXPECT_FALSE(error.timedOut || error.canceled || error.spawnErrorCode || error.forcedAfter) << c.script;
  }
}

TEST_F(CommandRunnerTest, FailureToStartNamesTheErrorCode) {
  const auto plainFile = dir_ / "not-executable";
  // The file is created without execute permission, hence EACCES where a missing program gives
  // ENOENT.
  std::ofstream(plainFile) << "#!/bin/sh\n";
  RunOptions missingCwd;
  // A missing working directory also ends in ENOENT, and the message still names the program and
  // not the directory.
  missingCwd.cwd = dir_ / "missing";
  RunOptions emptyPath;
  // Nothing creates this directory, so a lookup that uses the child's PATH finds no "true",
  // although the test's own PATH would normally lead to one.
  emptyPath.env = {{"PATH", (dir_ / "empty").string()}};

  struct Case {
    std::function<asio::awaitable<RunResult>()> start;
    std::string message;
    std::string code;
  };
  const Case cases[] = {
      {[] { return run("cairnfield-no-such-program", {"--flag"}, {}); },
       "Command failed with ENOENT: cairnfield-no-such-program --flag", "ENOENT"},
      {[&] { return run(plainFile.string(), {}, {}); }, "Command failed with EACCES: " + plainFile.string(), "EACCES"},
      {[&] { return run("/bin/true", {}, missingCwd); }, "Command failed with ENOENT: /bin/true", "ENOENT"},
      // The program is looked up in the child's PATH.
      {[&] { return run("true", {}, emptyPath); }, "Command failed with ENOENT: true", "ENOENT"},
  };
  for (const Case& c : cases) {
    const auto error = commandErrorOf(c.start);
    EXPECT_EQ(error.what(), c.message);
    EXPECT_EQ(error.spawnErrorCode, c.code);
    // The program never ran, so there is no exit code to report.
    EXPECT_FALSE(error.exitCode);
  }

  RunOptions badLog;
  badLog.output = RunOptions::Output::appendToFile;
  // The log's parent directory is missing, so opening the log fails although /bin/true itself
  // could run.
  badLog.logFile = dir_ / "missing" / "build.log";
  try {
    runNow([&] { return run("/bin/true", {}, badLog); });
    ADD_FAILURE() << "the run did not fail";
  } catch (const CommandError& error) {
    EXPECT_EQ(error.what(), std::string("Command failed with ENOENT: /bin/true"));
    try {
      // rethrow_if_nested returns normally when the error carries no nested exception, and only
      // then is the failure after it reached.
      std::rethrow_if_nested(error);
      ADD_FAILURE() << "no cause";
    } catch (const std::system_error& cause) {
      // The outer message names only the command; the path that could not be opened has to come
      // from the cause.
      EXPECT_THAT(cause.what(), HasSubstr(badLog.logFile.string()));
    }
  }
}

TEST_F(CommandRunnerTest, TimeoutStopsTheWholeProcessGroup) {
  RunOptions options;
  options.timeout = 300ms;
  const auto pidFile = dir_ / "grandchild.pid";
  // The shell starts a background sleep, records its pid from $! and waits for it, so at the
  // timeout both the shell and its child are running.
  const std::string script = "sleep 30 & echo $! > '" + pidFile.string() + "'; echo waiting; wait";
  const auto started = std::chrono::steady_clock::now();
  const auto error = commandErrorOf([&] { return runShell(script, options); });

  // Well below the 30 seconds of the sleep and also below the five seconds after which a stubborn
  // child is killed, so SIGTERM alone must have been enough.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(error.what(), "Command timed out after 300 milliseconds: " + script + "\n\nwaiting");
  EXPECT_TRUE(error.timedOut);
  EXPECT_EQ(error.signal, "SIGTERM");
  EXPECT_FALSE(error.forcedAfter);
  const pid_t grandchild = waitForPid(pidFile);
  // The sleep is not a child of this process and cannot be waited for here, so its end is polled
  // through /proc.
  EXPECT_TRUE(eventually([&] { return processEnded(grandchild); })) << "the shell's child survived";
}

TEST_F(CommandRunnerTest, ChildIgnoringSigtermIsKilledFiveSecondsLater) {
  RunOptions options;
  options.timeout = 300ms;
  // An ignored signal stays ignored across exec, so the sleep started by this shell survives
  // SIGTERM as well and only SIGKILL ends the group.
  const std::string script = "trap '' TERM; echo ready; sleep 30";
  const auto started = std::chrono::steady_clock::now();
  const auto error = commandErrorOf([&] { return runShell(script, options); });
  const auto elapsed = std::chrono::steady_clock::now() - started;

  // 300 ms until the timeout plus 5000 ms of grace make 5300 ms the earliest possible end.
  EXPECT_GE(elapsed, 5300ms);
  EXPECT_LT(elapsed, 8s);
  EXPECT_EQ(error.what(),
            "Command timed out after 300 milliseconds and was forcefully terminated after 5000 "
            "milliseconds: " +
                script + "\n\nready");
  EXPECT_EQ(error.signal, "SIGKILL");
  EXPECT_EQ(error.forcedAfter, 5000ms);
}

TEST_F(CommandRunnerTest, CancelRequestStopsTheRun) {
  CancelSignal signal;
  RunOptions options;
  options.cancel = signal;
  const auto started = std::chrono::steady_clock::now();
  const auto error = commandErrorOf([&]() -> asio::awaitable<RunResult> {
    // The timer lives in the coroutine's frame, so it stays pending while the run is awaited. If
    // the run ended first, destroying the timer would call the handler with an error and the
    // signal would stay untouched.
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    timer.async_wait([&signal](boost::system::error_code error) {
      if (!error) signal.cancel();
    });
    // g++ 12 rejects a braced list inside a co_await expression.
    std::vector<std::string> arguments{"30"};
    co_return co_await run("sleep", std::move(arguments), options);
  });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(error.what(), std::string("Command was canceled: sleep 30"));
  EXPECT_TRUE(error.canceled);
  EXPECT_EQ(error.signal, "SIGTERM");

  // A request made before the run starts nothing.
  const auto marker = dir_ / "started";
  // The options still carry the signal that was cancelled above, so this run sees the request
  // before it starts.
  const auto early = commandErrorOf([&] { return runShell("touch '" + marker.string() + "'", options); });
  EXPECT_EQ(early.what(), "Command was canceled: touch '" + marker.string() + "'");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(CommandRunnerTest, CancelledCallerLeavesNoChildBehind) {
  using namespace asio::experimental::awaitable_operators;
  const auto pidFile = dir_ / "child.pid";
  pid_t child = 0;
  testing::runLoop([&](asio::io_context&) -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer poll(executor);
    // The caller gives up once the child runs, however long its start takes.
    auto childRuns = [&]() -> asio::awaitable<void> {
      // A pid in the file proves that the shell is running, so the cancellation below hits a live
      // child and not a start under way.
      while (pidIn(pidFile) == 0) {
        poll.expires_after(10ms);
        co_await poll.async_wait(asio::use_awaitable);
      }
    };
    // With || the first operation to succeed cancels the other, so index 1 means that childRuns
    // finished and the run was cancelled. Because of exec the sleep keeps the shell's pid, and the
    // file names the process that has to disappear.
    auto winner = co_await (runShell("echo $$ > '" + pidFile.string() + "'; exec sleep 30", {}) || childRuns());
    EXPECT_EQ(winner.index(), 1u);
    child = pidIn(pidFile);
    // The child is killed and reaped while the loop runs on.
    for (int attempt = 0; attempt < 200 && std::filesystem::exists("/proc/" + std::to_string(child)); ++attempt) {
      poll.expires_after(10ms);
      co_await poll.async_wait(asio::use_awaitable);
    }
  });
  // With a pid of 0 the next check would pass without proving anything, since there is no /proc/0.
  ASSERT_GT(child, 0);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(child)));
}

TEST_F(CommandRunnerTest, EventLoopTeardownKillsRunningChildren) {
  const auto pidFile = dir_ / "child.pid";
  {
    // Leaving this block destroys the loop and with it the suspended coroutine of the run.
    asio::io_context loop;
    asio::co_spawn(loop, runShell("echo $$ > '" + pidFile.string() + "'; exec sleep 30", {}), asio::detached);
    // The loop ends while the child runs, however long its start takes.
    const auto childRuns = [&] { return pidIn(pidFile) > 0; };
    ASSERT_TRUE(testing::runUntil(loop, childRuns, 10s));
  }
  const pid_t child = pidIn(pidFile);
  // There is no polling here: the child must be killed and reaped by the time the loop's
  // destructor returns.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(child)));
}

TEST_F(CommandRunnerTest, LargeOutputOnBothStreams) {
  // Both amounts far exceed what a pipe holds, and the two writers run at once, so a runner that
  // read one stream to its end before the other would hang.
  const auto result =
      runNow([] { return runShell("head -c 5000000 /dev/zero >&2 & head -c 6000000 /dev/zero; wait", {}); });
  EXPECT_EQ(result.stdout.size(), 6000000u);
  EXPECT_EQ(result.stderr.size(), 5000000u);
  // The output consists of zero bytes, which must be kept as data and must not end the string
  // early.
  EXPECT_EQ(std::count(result.stdout.begin(), result.stdout.end(), '\0'), 6000000);
}

TEST_F(CommandRunnerTest, WorkingDirectoryAndStandardInput) {
  RunOptions options;
  options.cwd = dir_.path();
  // The temporary directory may be reached through a symbolic link, while pwd prints the resolved
  // path.
  EXPECT_EQ(runNow([&] { return run("pwd", {}, options); }).stdout, std::filesystem::canonical(dir_.path()).string());
  // Standard input is the null device unless inherited.
  EXPECT_EQ(runNow([] { return run("cat", {}, {}); }).stdout, "");
}

TEST_F(CommandRunnerTest, EnvironmentExtendedOrComplete) {
  // Set in the test process itself, so that a child can only know it by inheritance.
  const testing::ScopedEnv inherited("CAIRNFIELD_RUNNER_INHERITED", "kept");
  RunOptions extended;
  extended.env = {{"CAIRNFIELD_RUNNER_GIVEN", "given"}};
  EXPECT_EQ(runNow([&] {
              return runShell("printf %s:%s \"$CAIRNFIELD_RUNNER_INHERITED\" \"$CAIRNFIELD_RUNNER_GIVEN\"", extended);
            }).stdout,
            "kept:given");

  RunOptions overridden;
  overridden.env = {{"CAIRNFIELD_RUNNER_INHERITED", "replaced"}};
  // Looks through the whole environment, because printenv shows a single value and would not
  // reveal an old entry left beside the new one.
  EXPECT_EQ(runNow([&] { return run("env", {}, overridden); }).stdout.find("CAIRNFIELD_RUNNER_INHERITED=kept"),
            std::string::npos);
  EXPECT_THAT(runNow([&] { return run("printenv", {"CAIRNFIELD_RUNNER_INHERITED"}, overridden); }).stdout, "replaced");

  RunOptions complete;
  complete.extendEnv = false;
  complete.env = {{"ONLY", "this"}, {"ALSO", "that"}};
  // Without PATH the program is looked up in /bin:/usr/bin, as execvp does.
  EXPECT_EQ(runNow([&] { return run("env", {}, complete); }).stdout, "ALSO=that\nONLY=this");
}

TEST_F(CommandRunnerTest, OutputAppendedToLogFile) {
  const auto existing = dir_ / "existing.log";
  std::ofstream(existing) << "old\n";
  const auto created = dir_ / "created.log";
  // Covers a log that already has content and one that the run must create. The second round shows
  // that a later run appends instead of truncating.
  for (const auto& log : {existing, created}) {
    RunOptions options;
    options.output = RunOptions::Output::appendToFile;
    options.logFile = log;
    for (int round = 0; round < 2; ++round) {
      const auto result = runNow([&] { return runShell("echo out; echo err >&2", options); });
      // Output that goes to the file is not also captured in the result.
      EXPECT_EQ(result.stdout, "");
      EXPECT_EQ(result.stderr, "");
    }
  }
  EXPECT_EQ(readFile(existing), "old\nout\nerr\nout\nerr\n");
  EXPECT_EQ(readFile(created), "out\nerr\nout\nerr\n");
  // The mask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a mask of 027, for example, 0644 becomes 0640.
  EXPECT_EQ(std::filesystem::status(created).permissions(), static_cast<std::filesystem::perms>(0644 & ~mask));
}

TEST_F(CommandRunnerTest, ChildStartsClean) {
  // No descriptor of the agent leaks, close-on-exec or not.
  UniqueFd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky);
  EXPECT_EQ(runNow([] { return runShell("ls /proc/$$/fd", {}); }).stdout, "0\n1\n2");
  leaky.reset();

  // Signals that the agent ignores have their default action again in the child: `yes` dies
  // quietly of SIGPIPE instead of complaining about a broken pipe.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  const auto result = runNow([] { return runShell("yes | head -c 4", {}); });
  ::sigaction(SIGPIPE, &previous, nullptr);
  // The four bytes are "y\ny\n", and the final line break is removed as for any captured output.
  EXPECT_EQ(result.stdout, "y\ny");
  EXPECT_EQ(result.stderr, "");

  // An ordinary child leads a process group of its own.
  const auto group = runNow([] { return runShell("ps -o pid=,pgid= -p $$", {}); }).stdout;
  std::istringstream fields(group);
  pid_t pid = 0;
  pid_t pgid = 0;
  fields >> pid >> pgid;
  EXPECT_EQ(pid, pgid);
  EXPECT_NE(pgid, ::getpgrp());
}

TEST_F(CommandRunnerTest, RefusesNulCharacters) {
  // The length is given because a string built from the literal alone would end at the NUL and
  // hold just "a".
  EXPECT_THROW(runNow([] { return run("printf", {std::string("a\0b", 3)}, {}); }), std::invalid_argument);
}

// Waits for a forked helper; kills it when it does not end in time.
int waitForHelper(pid_t helper) {
  int status = 0;
  // With WNOHANG waitpid returns 0 while the helper still runs, so this polls without blocking.
  if (!eventually([&] { return ::waitpid(helper, &status, WNOHANG) == helper; }, 10s)) {
    ::kill(helper, SIGKILL);
    ::waitpid(helper, &status, 0);
    // The blocking waitpid after the kill has already reaped the helper, so TearDown finds no
    // zombie. The status then shows a signal, and WIFEXITED is false for the caller.
    ADD_FAILURE() << "the helper process hung";
  }
  return status;
}

TEST_F(CommandRunnerTest, ChildWithInheritedInputCanReadTheTerminal) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  const UniqueFd terminal(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(terminal);
  ASSERT_EQ(::grantpt(terminal.get()), 0);
  ASSERT_EQ(::unlockpt(terminal.get()), 0);
  const std::string terminalName = ::ptsname(terminal.get());
  std::array<int, 2> ready{};
  ASSERT_EQ(::pipe2(ready.data(), O_CLOEXEC), 0);
  UniqueFd readyRead(ready[0]);
  UniqueFd readyWrite(ready[1]);

  // A helper plays the agent in the foreground of a terminal of its own.
  const pid_t helper = ::fork();
  if (helper == 0) {
    ::setsid();
    // After setsid the helper leads a session without a terminal, so the first one it opens
    // without O_NOCTTY becomes its controlling terminal.
    const int controlling = ::open(terminalName.c_str(), O_RDWR);
    ::dup2(controlling, 0);
    ::write(ready[1], "x", 1);
    // The exit status tells the outcomes apart: 0 for the expected line, 2 for other output, 3
    // when the run threw. A child reading from a background process group would be stopped by
    // SIGTTIN and run into the five-second limit.
    int code = 3;
    try {
      RunOptions options;
      options.input = RunOptions::Input::inherit;
      const auto result =
          testing::runLoop([&](asio::io_context&) { return runShell("read line; echo \"got $line\"", options); }, 5s);
      code = result.stdout == "got hello" ? 0 : 2;
    } catch (...) {
    }
    ::_exit(code);
  }
  // With the parent's copy of the write end closed, the read below returns 0 if the helper dies
  // early, instead of blocking forever.
  readyWrite.reset();
  char byte = 0;
  // Nothing is typed until the helper has its terminal in place.
  ASSERT_EQ(::read(readyRead.get(), &byte, 1), 1);
  readyRead.reset();
  ASSERT_EQ(::write(terminal.get(), "hello\n", 6), 6);
  const int status = waitForHelper(helper);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the child could not read the terminal (stopped in the background?)";
}

TEST_F(CommandRunnerTest, ChildEndsWhenTheAgentIsKilled) {
  const auto pidFile = dir_ / "child.pid";
  // The helper stands in for the agent. SIGKILL gives it no chance to clean up, so the child's end
  // cannot depend on code that runs in the helper.
  const pid_t helper = ::fork();
  if (helper == 0) {
    try {
      testing::runLoop(
          [&](asio::io_context&) { return runShell("echo $$ > '" + pidFile.string() + "'; exec sleep 30", {}); }, 20s);
    } catch (...) {
    }
    ::_exit(0);
  }
  const pid_t child = waitForPid(pidFile);
  ASSERT_GT(child, 0);
  ::kill(helper, SIGKILL);
  waitForHelper(helper);
  // The child belonged to the helper and is adopted by another process, so a zombie counts as
  // ended here.
  EXPECT_TRUE(eventually([&] { return processEnded(child); })) << "the child outlived the agent";
}

TEST_F(CommandRunnerTest, DetachedProcessOutlivesTheEventLoop) {
  const auto log = dir_ / "app.log";
  std::ofstream(log) << "earlier\n";
  pid_t pid = 0;
  {
    asio::io_context loop;
    RunOptions options;
    options.cwd = dir_.path();
    options.env = {{"CAIRNFIELD_PROJECT_ID", "p1"}};
    options.output = RunOptions::Output::appendToFile;
    options.logFile = log;
    pid = startDetached(loop.get_executor(), "/bin/sh",
                        {"-c", "echo \"$CAIRNFIELD_PROJECT_ID in $(pwd)\"; echo oops >&2; exec sleep 30"}, options);
    // The loop runs only briefly and is then destroyed, which must leave the detached process
    // alone.
    loop.run_for(50ms);
  }
  ASSERT_GT(pid, 0);
  const std::string expected = "earlier\np1 in " + std::filesystem::canonical(dir_.path()).string() + "\noops\n";
  EXPECT_TRUE(eventually([&] { return readFile(log) == expected; })) << readFile(log);

  // The indexes follow the stat line from the state on: 2 is the process group, 3 the session, 4
  // the terminal. A pid equal to both ids marks a session leader, and terminal 0 means none.
  const auto fields = statFields(pid);
  ASSERT_GE(fields.size(), 5u);
  EXPECT_NE(fields[0], "Z");
  EXPECT_EQ(fields[2], std::to_string(pid)) << "process group";
  EXPECT_EQ(fields[3], std::to_string(pid)) << "session";
  EXPECT_EQ(fields[4], "0") << "controlling terminal";
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(CommandRunnerTest, DetachedProcessThatEndsIsReaped) {
  asio::io_context loop;
  const pid_t pid = startDetached(loop.get_executor(), "/bin/true", {}, {});
  loop.run_for(3s);
  // run_for returns early and leaves the loop stopped once no work remains, so a stopped loop
  // shows that the wait for the child is over.
  EXPECT_TRUE(loop.stopped()) << "the reaper still waits";
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));

  try {
    startDetached(loop.get_executor(), "cairnfield-no-such-program", {"x"}, {});
    ADD_FAILURE() << "the start did not fail";
  } catch (const CommandError& error) {
    EXPECT_EQ(error.what(), std::string("Command failed with ENOENT: cairnfield-no-such-program x"));
  }
  // A stopped loop runs nothing until it is restarted; this gives anything the failed start left
  // behind a chance to run.
  loop.restart();
  loop.run_for(3s);
}

TEST_F(CommandRunnerTest, DetachedProcessEndIsReportedToItsHandler) {
  asio::io_context loop;
  std::vector<std::optional<CommandError>> ends(3);
  // An empty entry in ends could mean success or a handler never called, so calls are recorded
  // separately.
  std::vector<bool> heard(3, false);
  auto handler = [&](std::size_t index) {
    // The index is copied because the parameter is gone by the time the handler runs; the vectors
    // are captured by reference and outlive the runs of the loop.
    return [&, index](std::optional<CommandError> failure) {
      heard[index] = true;
      ends[index] = std::move(failure);
    };
  };
  startDetached(loop.get_executor(), "/bin/true", {}, {}, handler(0));
  startDetached(loop.get_executor(), "/bin/sh", {"-c", "exit 3"}, {}, handler(1));
  const pid_t sleeper = startDetached(loop.get_executor(), "/bin/sleep", {"30"}, {}, handler(2));
  // Leaves time for the first two processes to end while the third still sleeps, so that the
  // SIGKILL meets a running process.
  loop.run_for(300ms);
  ::kill(sleeper, SIGKILL);
  loop.run_for(3s);

  EXPECT_TRUE(loop.stopped()) << "a reaper still waits";
  ASSERT_THAT(heard, ::testing::Each(true));
  EXPECT_FALSE(ends[0].has_value());
  ASSERT_TRUE(ends[1].has_value());
  EXPECT_EQ(ends[1]->exitCode, 3);
  EXPECT_EQ(ends[1]->what(), std::string("Command failed with exit code 3: /bin/sh -c exit 3"));
  ASSERT_TRUE(ends[2].has_value());
  EXPECT_EQ(ends[2]->signal, "SIGKILL");
  EXPECT_FALSE(ends[2]->exitCode.has_value());
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(sleeper)));

  bool startFailureHeard = false;
  EXPECT_THROW(startDetached(loop.get_executor(), "cairnfield-no-such-program", {}, {},
                             [&](std::optional<CommandError>) { startFailureHeard = true; }),
               CommandError);
  // Runs the loop again so that a handler wrongly queued by the failed start would show itself.
  loop.restart();
  loop.run_for(1s);
  EXPECT_FALSE(startFailureHeard) << "a start that failed is reported by the throw alone";
}

}  // namespace
}  // namespace cairnfield::exec
