#include "launcher/child_process.hpp"

#include <spawn.h>
#include <sys/wait.h>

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
  pid_t child = 0;
  // posix_spawn reports the exec's own error (such as a missing ELF interpreter) as its result.
  const int error = ::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), envp.data());
  if (error != 0) throw std::system_error(error, std::generic_category(), "fork/exec " + program);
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
