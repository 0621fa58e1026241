#include "launcher/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace cairnfield::launcher {
namespace {

std::vector<char*> pointerList(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

pid_t startChild(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment) {
  auto argv = pointerList(arguments);
  auto envp = pointerList(environment);
  // The exec's own error (such as a missing ELF interpreter) comes back through a pipe that the
  // exec closes when it succeeds.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw std::system_error(error, std::generic_category(), "fork/exec " + program);
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on. The child ends as on a relayed SIGTERM when the
    // launcher dies without relaying anything (SIGKILL, the out-of-memory killer): no agent is
    // left behind as an orphan. A launcher that died before this line is caught by the check.
    ::close(report[0]);
    // The exec resets the launcher's caught signals anyway; resetting SIGTERM before lets a parent's
    // death between here and the exec end the child too.
    ::signal(SIGTERM, SIG_DFL);
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(128 + SIGTERM);
    ::execve(program.c_str(), argv.data(), envp.data());
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    int ignored = 0;
    ::waitpid(child, &ignored, 0);
    throw std::system_error(error, std::generic_category(), "fork/exec " + program);
  }
  return child;
}

int waitForChild(pid_t child, const std::function<void()>& beforeReap) {
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie, so its pid cannot be reused while beforeReap runs.
  while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "wait");
  }
  beforeReap();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "wait");
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace cairnfield::launcher
