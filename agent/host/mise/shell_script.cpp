/*
 * Runs one script through the command runner with its output going to a log, either directly or
 * through a bounded log writer. A deadline's signal cancels the run; the failure is held back
 * until the log writer has finished, and only then reported, reworded if the time limit had
 * passed.
 */
#include "agent/host/mise/shell_script.hpp"

#include "agent/base/deadline.hpp"
#include "agent/base/files.hpp"
#include "agent/base/pass_through.hpp"
#include "agent/base/text.hpp"
#include "agent/exec/command_runner.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <stdexcept>

namespace cairnfield::mise {
namespace asio = boost::asio;

bool isBlankScript(std::string_view text) { return trimmed(text).empty(); }

asio::awaitable<void> runShellScript(ShellScript run) {
  if (isBlankScript(run.script)) co_return;
  files::ensureFile(run.logFile);

  Deadline deadline(co_await asio::this_coro::executor, std::chrono::seconds(run.timeout));

  exec::RunOptions options;
  options.cwd = run.cwd;
  options.env = processes::mergeEnv(run.env);
  // mergeEnv has already added the agent's variables, so the runner must not add them again.
  options.extendEnv = false;
  options.input = exec::RunOptions::Input::null;
  options.cancel = deadline.signal();
  options.restrictions = run.restrictions;
  std::optional<processes::LogPipe> pipe;
  if (run.logBound) {
    pipe.emplace(co_await asio::this_coro::executor, run.logFile, *run.logBound);
    options.output = exec::RunOptions::Output::descriptor;
    options.outputDescriptor = pipe->writeEnd();
  } else {
    options.output = exec::RunOptions::Output::appendToFile;
    options.logFile = run.logFile;
  }

  // co_await is not allowed inside a catch handler, so the failure is stored and the log is
  // finished outside it.
  std::exception_ptr failure;
  try {
    co_await exec::runShell(run.script, options);
  } catch (...) {
    failure = std::current_exception();
  }
  // Stopped before the log wait, so that time spent on the log does not count against the script.
  deadline.stop();
  if (pipe && !mustPropagate(failure)) co_await pipe->finish(processes::kLogWriterGrace);
  if (!failure) co_return;
  // Looked at only after a failure: a script that succeeded right at its limit still counts as
  // successful.
  if (deadline.expired()) {
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      // Thrown from within the handler, because throw_with_nested takes the exception being
      // handled as the cause.
      std::throw_with_nested(
          std::runtime_error(run.script + " failed to complete within " + std::to_string(run.timeout) + "s"));
    }
  }
  std::rethrow_exception(failure);
}

}  // namespace cairnfield::mise
