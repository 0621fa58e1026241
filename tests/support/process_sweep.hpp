#pragma once
// Stops the processes that a test started in the background and that outlive it, such as a
// Caddy run detached from the agent: every process whose command line names the test's own
// directory is killed by its pid, and waited for until it has ended.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cairnfield::testing {

// The pids of the processes whose command line (arguments joined with blanks) holds `marker`,
// this process excluded.
std::vector<pid_t> processesNaming(std::string_view marker);

// Sends SIGKILL to each process and waits until each has ended (reaping those that are children
// of this process), so that the ports they held are free when it returns.
void killAndWait(const std::vector<pid_t>& pids);

// Kills every process naming `marker` when it is destroyed, also when a test fails on its way.
class ProcessSweep {
 public:
  explicit ProcessSweep(std::string marker) : marker_(std::move(marker)) {}
  ProcessSweep(const ProcessSweep&) = delete;
  ProcessSweep& operator=(const ProcessSweep&) = delete;
  ~ProcessSweep() { sweep(); }

  // Kills every process naming the marker now; returns how many there were.
  std::size_t sweep() {
    const auto pids = processesNaming(marker_);
    killAndWait(pids);
    return pids.size();
  }

 private:
  std::string marker_;
};

}  // namespace cairnfield::testing
