/*
 * Runs real shell scripts in temporary directories and checks both the failure returned and the
 * content of the log. The scripts cover success, a nonzero exit, a passed time limit and a blank
 * text. No log bound is set, so the output is appended to the file directly.
 */
#include "agent/host/mise/shell_script.hpp"

#include "agent/exec/command_runner.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_archives.hpp"
#include "tests/support/test_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <chrono>

namespace cairnfield::mise {
namespace {

namespace asio = boost::asio;
using cairnfield::testing::readFile;
using cairnfield::testing::runLoop;
using cairnfield::testing::TempDir;
using cairnfield::testing::writeFile;

// Runs the script and returns its failure, or nothing.
std::exception_ptr runScript(ShellScript script) {
  return cairnfield::testing::failureOfRun([&](asio::io_context&) { return runShellScript(script); });
}

// The "logs" directory is not created here, which leaves it to runShellScript to make it.
ShellScript scriptIn(const TempDir& dir, std::string text, int timeout = 120) {
  ShellScript script;
  script.cwd = dir.path();
  script.logFile = dir / "logs" / "build.log";
  script.script = std::move(text);
  script.timeout = timeout;
  return script;
}

TEST(ShellScript, AppendsBothOutputsToTheLogWithTheGivenEnvironment) {
  TempDir dir;
  // `cat` ends at once only because standard input is the null device. `test -n "$HOME"` comes
  // last and so decides the exit code: it fails unless the agent's own variables reach the script
  // beside GREETING.
  ShellScript script = scriptIn(dir, "echo \"out $GREETING $PWD\"; echo err >&2; cat; test -n \"$HOME\"");
  script.env = {{"GREETING", "hello"}};
  std::filesystem::create_directories(dir / "logs");
  cairnfield::testing::writeFile(script.logFile, "earlier\n");

  EXPECT_EQ(runScript(script), nullptr);
  // The earlier line survives, which shows appending, and $PWD shows the working directory.
  EXPECT_EQ(readFile(script.logFile), "earlier\nout hello " + dir.path().string() + "\nerr\n");
}

TEST(ShellScript, FailsWithTheRunnersErrorWhenTheScriptFails) {
  TempDir dir;
  const std::exception_ptr failure = runScript(scriptIn(dir, "echo building; exit 3"));
  try {
    std::rethrow_exception(failure);
  } catch (const exec::CommandError& error) {
    // The message quotes the script as given, after the exit code.
    EXPECT_EQ(std::string(error.what()), "Command failed with exit code 3: echo building; exit 3");
    EXPECT_EQ(error.exitCode, 3);
  } catch (...) {
    ADD_FAILURE() << "not a command error";
  }
  // What was printed before the failure stays in the log.
  EXPECT_EQ(readFile(dir / "logs/build.log"), "building\n");
}

TEST(ShellScript, StopsAScriptThatOutlivesItsTimeLimit) {
  TempDir dir;
  const auto started = std::chrono::steady_clock::now();
  const std::exception_ptr failure = runScript(scriptIn(dir, "echo started; sleep 30", 1));
  // Ten seconds leaves room for the limit of 1 s and a kill 5 s later, yet lies far below the 30 s
  // sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  try {
    std::rethrow_exception(failure);
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "echo started; sleep 30 failed to complete within 1s");
    try {
      // The runner's own error must be nested inside the time limit message; the line after it is
      // reached only if nothing is nested.
      std::rethrow_if_nested(error);
      ADD_FAILURE() << "no cause";
    } catch (const exec::CommandError& cause) {
      EXPECT_TRUE(cause.canceled);
      EXPECT_THAT(cause.what(), ::testing::StartsWith("Command was canceled: echo started; sleep 30"));
    }
  }
  EXPECT_EQ(readFile(dir / "logs/build.log"), "started\n");
}

TEST(ShellScript, RunsNothingForABlankScript) {
  TempDir dir;
  EXPECT_EQ(runScript(scriptIn(dir, " \t\n")), nullptr);
  // The log's directory would have been created before the run, so its absence shows that the
  // blank script returned before any file was touched.
  EXPECT_FALSE(std::filesystem::exists(dir / "logs"));
}

}  // namespace
}  // namespace cairnfield::mise
