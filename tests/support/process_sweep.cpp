#include "tests/support/process_sweep.hpp"

#include "agent/host/processes/proc_file.hpp"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace cairnfield::testing {
namespace {

// The command line of `pid`, its arguments joined with blanks; empty once the process is gone.
std::string commandLineOf(pid_t pid) {
  std::string line = processes::readProcFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  for (char& c : line) {
    if (c == '\0') c = ' ';
  }
  return line;
}

// Gone, or a zombie: either way it holds no port any more.
bool hasEnded(pid_t pid) {
  const std::string stat = processes::readProcFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  const char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace

std::vector<pid_t> processesNaming(std::string_view marker) {
  std::vector<pid_t> pids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid() || hasEnded(pid)) continue;
    if (commandLineOf(pid).find(marker) != std::string::npos) pids.push_back(pid);
  }
  return pids;
}

void killAndWait(const std::vector<pid_t>& pids) {
  using namespace std::chrono_literals;
  for (const pid_t pid : pids) ::kill(pid, SIGKILL);
  for (const pid_t pid : pids) {
    if (::waitpid(pid, nullptr, 0) == pid) continue;
    // Not a child of this process: wait until the system has taken it down.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!hasEnded(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  }
}

}  // namespace cairnfield::testing
