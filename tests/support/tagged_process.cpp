/*
 * Starts a detached script with the project id in its environment and holds the caller back until
 * the /proc scan reports it. A test that scans right after the return therefore finds the process.
 */
#include "tests/support/tagged_process.hpp"

#include "agent/host/processes/detached_start.hpp"
#include "agent/host/processes/process_scan.hpp"
#include "tests/support/eventually.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace cairnfield::testing {

processes::ProcessHandle startTaggedProcess(const boost::asio::any_io_executor& executor,
                                            const std::filesystem::path& dir, const std::string& projectId,
                                            std::string script) {
  processes::DetachedStart start;
  start.cwd = dir;
  start.env = {{std::string(processes::kProjectTag), projectId}};
  start.logFile = dir / (projectId + ".log");
  start.script = std::move(script);
  const processes::ProcessHandle handle = processes::spawnDetached(executor, start);
  const bool tagged = eventually(
      [&] {
        const auto rows = processes::scanProcDirectory();
        return std::any_of(rows.begin(), rows.end(), [&](const processes::TaggedProcess& row) {
          // The row must match the pid and carry exactly this one project id; a row with further
          // ids does not count.
          return row.pid == handle.pid && row.projectIds == std::vector{projectId};
        });
      },
      std::chrono::seconds(5));
  // The wait gives up after five seconds; the error names both pid and project, to tell parallel
  // starts apart.
  if (!tagged) {
    throw std::runtime_error("process " + std::to_string(handle.pid) + " never showed the tag of " + projectId);
  }
  return handle;
}

}  // namespace cairnfield::testing
