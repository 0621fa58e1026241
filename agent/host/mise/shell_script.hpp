#pragma once
// Runs a project's shell command line with a time limit, its output appended to a log file.

#include "agent/exec/child_restrictions.hpp"
#include "agent/host/processes/log_pipe.hpp"
#include "agent/host/processes/merge_env.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace cairnfield::mise {

// What runShellScript runs, and how.
struct ShellScript {
  // Declared so that ShellScript is no aggregate: g++ 12 corrupts aggregate temporaries passed
  // inside a co_await expression.
  ShellScript() = default;

  // The working directory of the shell.
  std::filesystem::path cwd;
  // Variables laid over the agent's environment (mergeEnv) to make the child's whole environment.
  processes::Environment env;
  // Standard output and error both go to this file; its directory is created if needed.
  std::filesystem::path logFile;
  // The log writer that keeps the log file bounded; without one the output is appended directly.
  std::optional<processes::LogBound> logBound;
  // The command line given to the system shell.
  std::string script;
  // Time limit in whole seconds.
  int timeout = 120;
  // What the shell takes on itself before it runs the script; the script's processes inherit it.
  exec::ChildRestrictions restrictions;
};

// Runs `run.script` through the system shell with standard input from the null device, and
// finishes when it has exited with 0. A blank script runs nothing and finishes at once. When the
// time limit passes, the run is cancelled (SIGTERM to the shell's process group, SIGKILL 5000 ms
// later) and fails with "<script> failed to complete within <timeout>s", the runner's failure
// nested as its cause; any other failure is the runner's exec::CommandError. With a log bound, the
// output goes through a log writer started for the run, which is given up to
// processes::kLogWriterGrace after the run to write the last of it, so that the log is complete
// when the run's failure is told (a process that the script left running keeps it open longer).
boost::asio::awaitable<void> runShellScript(ShellScript run);

// True when `text` is empty or holds only white space.
bool isBlankScript(std::string_view text);

}  // namespace cairnfield::mise
