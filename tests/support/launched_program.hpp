#pragma once
// The programs that tests and benchmarks run: in the background (LaunchedProgram) or to their end
// (runToEnd), each in a process group of its own, with the test's environment and the caller's
// variables laid over it, and its standard output and standard error appended to one log file.
// Plain synchronous code that uses none of the agent: the launcher's tests and benchmarks use it too.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cairnfield::testing {

class LaunchedProgram {
 public:
  // Starts `program` with `arguments` and the test's environment with `variables` laid over it;
  // throws when it cannot be started.
  LaunchedProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  const std::map<std::string, std::string>& variables, std::filesystem::path logFile);
  LaunchedProgram(const LaunchedProgram&) = delete;
  LaunchedProgram& operator=(const LaunchedProgram&) = delete;
  // Kills the whole process group when it still runs, and reaps the program.
  ~LaunchedProgram();

  pid_t pid() const { return pid_; }

  // True until the program has ended (it is reaped here).
  bool running();

  // Waits until the program has ended or `limit` has passed; its exit status, or nothing when it
  // still runs. Wakes as the program ends, so that benchmarks can time whole runs.
  std::optional<int> wait(std::chrono::milliseconds limit);

  // The exit status once it has ended (128 + the signal when a signal ended it).
  std::optional<int> exitStatus() {
    running();
    return status_;
  }

  // Sends `signal` to the program itself, or with `group` to its whole process group.
  void signal(int signal, bool group = false) const;

  // Everything it wrote so far.
  std::string output() const;

 private:
  std::filesystem::path logFile_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs `command` (the program's path first) to its end, as LaunchedProgram starts it, its output
// appended to `logFile` ("/dev/null" discards it): its exit status, or -1 when it still ran after
// `limit` (its process group is then killed). Throws when it cannot be started.
int runToEnd(const std::vector<std::string>& command, const std::map<std::string, std::string>& variables = {},
             const std::filesystem::path& logFile = "/dev/null",
             std::chrono::milliseconds limit = std::chrono::minutes(10));

}  // namespace cairnfield::testing
