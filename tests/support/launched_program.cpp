/*
 * Starts a program in a process group of its own, with its output in a log file, and tracks it
 * until it has been reaped. The constructor merges the environment and spawns; `running` is the
 * one place that collects the exit status and stores it, and `wait` repeats that check until a
 * deadline. Destroying the object kills the group if the program is still running, so a failed
 * test leaves no such program behind.
 */
#include "tests/support/launched_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "tests/support/test_files.hpp"

extern char** environ;

namespace cairnfield::testing {
namespace {

// The result ends with the null pointer that spawning expects and points into `texts`, which must
// stay unchanged until the spawn is done.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

LaunchedProgram::LaunchedProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                 const std::map<std::string, std::string>& variables, std::filesystem::path logFile)
    : logFile_(std::move(logFile)) {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    // Splits at the first equals sign, so "A=b=c" gives the name "A" and the value "b=c"; an entry
    // without one is dropped.
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : variables) environment[name] = value;
  std::vector<std::string> envText;
  for (const auto& [name, value] : environment) envText.push_back(name + "=" + value);
  std::vector<std::string> argvText{program.string()};
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Appends, so text already in the log file stays and is part of what `output` returns.
  posix_spawn_file_actions_addopen(&actions, 1, logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must follow the opening of descriptor 1, since it makes standard error share that file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Zero makes the program the leader of a new group whose id is its own pid, which is why a
  // negative `pid_` addresses the group.
  posix_spawnattr_setpgroup(&attributes, 0);
  const auto argv = pointers(argvText);
  const auto envp = pointers(envText);
  const int error = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // `posix_spawn` returns its error instead of setting errno. Throwing from the constructor means
  // that the destructor does not run, so nothing is signalled.
  if (error != 0) throw std::system_error(error, std::generic_category(), "cannot start " + program.string());
}

LaunchedProgram::~LaunchedProgram() {
  if (running()) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool LaunchedProgram::running() {
  // After the program has been reaped its pid may belong to another process, so it is not asked
  // about again.
  if (status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  // Follows the shell's convention for signals: a program ended by SIGKILL, number 9, reports 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

std::optional<int> LaunchedProgram::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A process descriptor turns readable as the program ends: no pause between looks.
  const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  // The status is looked at before the time left, so even a limit of 0 reports a program that has
  // already ended. When time runs out `status_` is still empty, and the program keeps running.
  while (running()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // The descriptor is negative when the system call fails, and short sleeps take its place. Each
    // poll lasts at most a second, which also keeps the timeout within an int.
    if (descriptor >= 0) {
      pollfd ready{descriptor, POLLIN, 0};
      ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (descriptor >= 0) ::close(descriptor);
  return status_;
}

void LaunchedProgram::signal(int signal, bool group) const { ::kill(group ? -pid_ : pid_, signal); }

std::string LaunchedProgram::output() const { return readFile(logFile_); }

int runToEnd(const std::vector<std::string>& command, const std::map<std::string, std::string>& variables,
             const std::filesystem::path& logFile, std::chrono::milliseconds limit) {
  if (command.empty()) throw std::invalid_argument("runToEnd: no program");
  LaunchedProgram program(command.front(), {command.begin() + 1, command.end()}, variables, logFile);
  // No exit status is negative, so -1 stands only for the time limit; `program` is then destroyed
  // on return, which kills its group.
  return program.wait(limit).value_or(-1);
}

}  // namespace cairnfield::testing
