#pragma once
// Starts an application as a background process that is detached from the agent and outlives
// it: a shell runs the script behind a prefix that changes into the working directory, and the
// prefix is what the process scans later read back from command lines.

#include "agent/host/platform/program_call.hpp"
#include "agent/host/processes/merge_env.hpp"
#include "agent/host/processes/process_handle.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace cairnfield::processes {

// What a detached start runs, and where.
struct DetachedStart {
  DetachedStart() = default;  // not an aggregate: safe to build inside a co_await on g++ 12

  // The absolute working directory.
  std::filesystem::path cwd;
  // Variables laid over the agent's environment.
  Environment env;
  // The log file to which standard output and standard error are appended.
  std::filesystem::path logFile;
  // The shell command text.
  std::string script;
};

// The prefix that changes into `dir` before a script, for the operating system `os`:
// "cd '<dir>' && " with every apostrophe written '\'' on Linux and macOS,
// "cd /d \"<dir>\" && " on Windows.
std::string cdPrefix(std::string_view dir, std::string_view os);

// The prefix as it is searched for in command lines: its text up to the end of the directory,
// without the closing quote ("cd '<dir>" or "cd /d \"<dir>").
std::string cdPrefixMatch(std::string_view dir, std::string_view os);

// The system shell running `commandLine`: /bin/sh -c on Linux and macOS; on Windows the
// interpreter that `environment` names in comspec (any letter case), else cmd.exe, with
// /d /s /c and the command line in double quotes, to be passed verbatim.
host::ProgramCall shellCall(std::string_view commandLine, std::string_view os, const Environment& environment);

// Starts the script through the shell in its own session and process group, with standard
// input from the null device and its output appended to the log file (created with its
// directory when missing). Returns the shell's pid and start time (the current time when the
// start time cannot be read). Throws "failed to spawn \"<script>\" in <cwd>", with the
// runner's error as cause, when the system gives no process.
ProcessHandle spawnDetached(const boost::asio::any_io_executor& executor, const DetachedStart& start);

}  // namespace cairnfield::processes
