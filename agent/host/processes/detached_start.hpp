#pragma once
// Starts an application as a background process that is detached from the agent and outlives
// it: a shell runs the script behind a prefix that changes into the working directory, and the
// prefix is what the process scans later read back from command lines.

#include "agent/exec/child_restrictions.hpp"
#include "agent/host/processes/log_pipe.hpp"
#include "agent/host/processes/merge_env.hpp"
#include "agent/host/processes/process_handle.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace cairnfield::processes {

// What a detached start runs, and where.
struct DetachedStart {
  DetachedStart() = default;  // not an aggregate: safe to build inside a co_await on g++ 12

  // The absolute working directory.
  std::filesystem::path cwd;
  // Variables laid over the agent's environment.
  Environment env;
  // The log file to which standard output and standard error go.
  std::filesystem::path logFile;
  // The log writer that keeps the log file bounded; without one (tests that need no bound) the
  // output is appended to the file directly.
  std::optional<LogBound> logBound;
  // The shell command text.
  std::string script;
  // What the shell takes on itself before it runs the script; the script's processes inherit it.
  exec::ChildRestrictions restrictions;
};

// Starts the script through the system shell (host::shellCall), behind the prefix that changes into
// the working directory (host::cdPrefix), in its own session and process group, with standard
// input from the null device and its output going to the log file (created with its directory
// when missing): through a log writer started for it with the log bound (LogPipe), whose pipe the
// agent closes once the shell runs, so that the writer ends with the last of the application's
// processes; else appended directly. Returns the shell's pid and start time (the current time when the
// start time cannot be read). Throws "failed to spawn \"<script>\" in <cwd>", with the
// runner's error as cause, when the system gives no process.
ProcessHandle spawnDetached(const boost::asio::any_io_executor& executor, const DetachedStart& start);

}  // namespace cairnfield::processes
