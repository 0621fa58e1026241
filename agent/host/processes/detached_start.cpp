/*
 * Builds a shell call from the working directory and script, routes its output to the log and
 * starts it detached. The pid is then paired with a start time, so that a later process which
 * reuses the pid can be told apart.
 */
#include "agent/host/processes/detached_start.hpp"

#include "agent/base/files.hpp"
#include "agent/base/text.hpp"
#include "agent/exec/command_runner.hpp"
#include "agent/host/processes/start_time.hpp"
#include "agent/platform/platform.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

namespace cairnfield::processes {

ProcessHandle spawnDetached(const boost::asio::any_io_executor& executor, const DetachedStart& start) {
  const std::string os = host::currentPlatform().os;
  const Environment environment = mergeEnv(start.env);
  const host::ProgramCall shell =
      host::shellCall(host::cdPrefix(start.cwd.string(), os) + start.script, os, environment);

  exec::RunOptions options;
  options.cwd = start.cwd;
  options.env = environment;
  // The merged environment already holds the agent's variables, so the runner must not add them
  // again.
  options.extendEnv = false;
  options.restrictions = start.restrictions;

  int pid = 0;
  try {
    files::ensureFile(start.logFile);
    // The agent's write end closes when the pipe goes, right after the start: a start that fails
    // leaves the writer at the end of its input at once.
    std::optional<LogPipe> pipe;
    if (start.logBound) {
      pipe.emplace(executor, start.logFile, *start.logBound);
      options.output = exec::RunOptions::Output::descriptor;
      options.outputDescriptor = pipe->writeEnd();
    } else {
      options.output = exec::RunOptions::Output::appendToFile;
      options.logFile = start.logFile;
    }
    pid = exec::startDetached(executor, shell.program, shell.arguments, std::move(options));
  } catch (const std::exception&) {
    // Log file, log writer and shell failures all end here, with the original exception nested as
    // the cause.
    std::throw_with_nested(std::runtime_error("failed to spawn \"" + start.script + "\" in " + start.cwd.string()));
  }
  const auto startedAt = readStartTime(pid);
  if (startedAt) return {pid, *startedAt};
  // The fallback is in milliseconds since the epoch, the unit in which handles hold start times.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return {pid, std::chrono::duration<double, std::milli>(now).count()};
}

}  // namespace cairnfield::processes
