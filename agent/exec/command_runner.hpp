#pragma once
// Runs external programs for the agent: with an argument list or a whole shell command line,
// their output captured, inherited or appended to a log, under a time limit or a cancel
// request; and starts detached processes that outlive the agent. Linux only.
//
// Every run is asynchronous on the event loop: the child's end is watched through a pidfd and
// its output through pipes, with no thread and no blocking wait. An ordinary child runs in a
// process group of its own, and a stop (time limit, cancel request) reaches the whole group:
// SIGTERM, then SIGKILL 5000 ms later if the run has not ended. Ordinary children are killed
// when the agent's event thread ends (PR_SET_PDEATHSIG); processes that a child starts in turn
// are not, when the agent is killed outright (they only die when they next write to a pipe
// that the agent read). A caller whose coroutine is cancelled leaves no child behind: the
// group is killed and the child reaped.

#include "agent/base/cancel_signal.hpp"
#include "agent/exec/child_restrictions.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cairnfield::exec {

// The wait between SIGTERM and SIGKILL when a run is stopped.
inline constexpr std::chrono::milliseconds kForceKillDelay{5000};

struct RunOptions {
  // Declared so that RunOptions is no aggregate: g++ 12 corrupts aggregate temporaries passed
  // inside a co_await expression, as in `co_await run("git", arguments, {})`.
  RunOptions() = default;

  // The child's working directory; the agent's own when absent.
  std::optional<std::filesystem::path> cwd;
  // Variables to set for the child.
  std::map<std::string, std::string> env;
  // true: the agent's environment overlaid with `env`; false: `env` alone.
  bool extendEnv = true;
  // Standard input: the null device, the agent's own, or `inputDescriptor`. A child that inherits
  // the agent's stays in the agent's process group, the terminal's job, so that it can read the
  // terminal (a password prompt); a stop then signals that child alone.
  enum class Input { null, inherit, descriptor } input = Input::null;
  // For Input::descriptor: an open descriptor (such as a pipe's read end) that the child gets a
  // copy of; the caller keeps its own and closes it.
  int inputDescriptor = -1;
  // Standard output and error: captured into the result, the agent's own, both appended to
  // `logFile`, or both `outputDescriptor`.
  enum class Output { capture, inherit, appendToFile, descriptor } output = Output::capture;
  // For Output::appendToFile: opened for appending, created with mode 0644 when missing.
  std::filesystem::path logFile;
  // For Output::descriptor: an open descriptor (such as a pipe's write end) that the child gets a
  // copy of as both; the caller keeps its own and closes it.
  int outputDescriptor = -1;
  // Time limit of the run; when it passes, the child is stopped and the run fails.
  std::optional<std::chrono::milliseconds> timeout;
  // A cancel request stops the child and fails the run.
  std::optional<CancelSignal> cancel;
  // What the child takes on itself before the program runs (a ruleset, an OOM score).
  ChildRestrictions restrictions;
};

// A finished run. Captured output has one final "\n" or "\r\n" removed.
struct RunResult {
  std::string stdout;
  std::string stderr;
  int exitCode = 0;
};

// Everything known about a failed run; the reasons are checked in the order of the fields.
struct CommandFailure {
  // The program followed by its arguments joined with blanks, or the shell command line.
  std::string commandLine;
  bool timedOut = false;
  // The time limit that passed, when timedOut.
  std::chrono::milliseconds timeout{0};
  bool canceled = false;
  // The errno name of a failure to start, such as "ENOENT".
  std::optional<std::string> spawnErrorCode;
  // The signal that ended the child, such as "SIGTERM", and its description.
  std::optional<std::string> signal;
  std::optional<std::string> signalDescription;
  // The exit code, when the child exited by itself.
  std::optional<int> exitCode;
  // Set when SIGKILL had to follow SIGTERM: the wait in between.
  std::optional<std::chrono::milliseconds> forcedAfter;
  // Captured output, one final line break removed.
  std::string stdout;
  std::string stderr;
};

// A failed run. The message is "<reason>: <commandLine>", followed by standard error and then
// standard output, each after a blank line, where not empty.
class CommandError : public std::runtime_error, public CommandFailure {
 public:
  explicit CommandError(CommandFailure failure);
};

// The message of a failed run, as CommandError carries it.
std::string describeFailure(const CommandFailure& failure);

// Runs `program` with `arguments` (the program is looked up in the PATH of the child's
// environment when it holds no slash); finishes with the result, or throws CommandError.
boost::asio::awaitable<RunResult> run(std::string program, std::vector<std::string> arguments, RunOptions options);

// Runs a whole command line through `/bin/sh -c`; the command line names the run in failures.
boost::asio::awaitable<RunResult> runShell(std::string commandLine, RunOptions options);

// Starts a detached process and returns its pid at once: a session of its own (so its own
// process group, no controlling terminal), standard input from the null device or the given
// descriptor, output inherited, appended to the log file or the given descriptor (captured output has no reader and
// goes to the null device); the time limit and cancel request do not apply. It outlives the agent; the runner never
// signals it and reaps it on `executor` if it ends while the agent runs. A failure to start throws CommandError.
pid_t startDetached(boost::asio::any_io_executor executor, std::string program, std::vector<std::string> arguments,
                    RunOptions options);

// Hears how a detached process ended: nothing after an exit with status 0, else the failure (the
// exit code, or the signal that ended it) as the CommandError that an ordinary run would raise.
using DetachedEndHandler = std::function<void(std::optional<CommandError> failure)>;

// Starts a detached process as above, and calls `onEnd` on `executor` once the process has ended
// and is reaped, as long as the event loop runs; never when the start fails (that throws).
pid_t startDetached(boost::asio::any_io_executor executor, std::string program, std::vector<std::string> arguments,
                    RunOptions options, DetachedEndHandler onEnd);

}  // namespace cairnfield::exec
