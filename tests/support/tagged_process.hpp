#pragma once
// A tagged application process as the deployer leaves one running, for the tests of scans,
// reclaims and orphan stops.

#include "agent/host/processes/process_handle.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <string>

namespace cairnfield::testing {

// Starts `script` detached in `dir` (its output appended to "<dir>/<projectId>.log"), tagged with
// `projectId`, and returns once a scan of /proc finds the shell with its tag: until the new
// process has finished its exec, its environment reads as empty and a scan passes it over.
// Throws when the tag does not show within five seconds.
processes::ProcessHandle startTaggedProcess(const boost::asio::any_io_executor& executor,
                                            const std::filesystem::path& dir, const std::string& projectId,
                                            std::string script = "sleep 60 & wait");

}  // namespace cairnfield::testing
