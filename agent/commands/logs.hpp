#pragma once
// The `logs` command: a project's application log, or the build log of its latest release, as the
// daemon left them in the state directory; with --follow it keeps printing as the log grows. It
// reads the state directory and never writes to it.

#include "agent/base/cancel_signal.hpp"
#include "agent/base/process_exit.hpp"
#include "agent/base/unique_fd.hpp"
#include "agent/log/logger.hpp"
#include "agent/records/deployment_record.hpp"
#include "agent/records/heartbeat_records.hpp"
#include "agent/state/state_paths.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace cairnfield::cli {

// How often a followed log is looked at for new text.
inline constexpr std::chrono::milliseconds kFollowInterval{200};

// A project that `logs` can show: its id and its name, empty for a project known only from its
// deployment record (no longer assigned).
struct KnownProject {
  std::string id;
  std::string name;

  friend bool operator==(const KnownProject&, const KnownProject&) = default;
};

// The assigned projects in their order, then the recorded projects that are no longer assigned.
std::vector<KnownProject> knownProjects(const records::AssignmentsRecord& assignments,
                                        const records::DeploymentsFile& deployments);

// The projects that `given` names: the one whose id it is, or else every one of that name.
std::vector<KnownProject> matchProjects(const std::vector<KnownProject>& known, std::string_view given);

// `logs/app.log` in the project's directory.
std::filesystem::path appLogPath(const StatePaths& paths, std::string_view projectId);

// The build log of the project's latest release: that of the recorded release (the last path
// component of its directory is the release id) when there is a record, else the newest
// `logs/build-*.log` by modification time; nothing when there is none. The recorded release's
// log is named even when it does not exist.
std::optional<std::filesystem::path> latestBuildLogPath(const StatePaths& paths, std::string_view projectId,
                                                        const std::optional<records::DeploymentRecord>& record);

// Reads a log file from its start and, on later calls, what was added to it since. A file that
// another one replaces at the path is read to its end and the new one from its start; a file
// truncated below what was read is read again from its start.
class LogReader {
 public:
  explicit LogReader(std::filesystem::path path);

  // The next text of the log, at most `limit` bytes; empty when nothing is new or there is no file.
  std::string next(std::size_t limit);

 private:
  // Opens the file at the path when it is another one than the one held; true when it did.
  bool reopen();

  std::filesystem::path path_;
  UniqueFd fd_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  off_t offset_ = 0;
};

// What `logs` needs: where the state is, the command logger (tag "cli") for its errors, the exit
// status it sets on failure (it must outlive the task), the arguments after the command word and
// where the log's text goes, which answers false once nobody reads it any more.
struct LogsRequest {
  StatePaths paths;
  log::Logger logger;
  ExitStatus* exitStatus;
  std::vector<std::string> arguments;
  std::function<bool(std::string_view)> print;
};

// How --follow runs: how often the log is looked at, and a signal that ends the follow, which
// otherwise only the end of the process does.
struct FollowControl {
  // Not an aggregate: g++ 12 destroys an aggregate temporary twice when it is built inside a
  // co_await expression (as this default argument is).
  FollowControl() = default;
  FollowControl(std::chrono::milliseconds interval, CancelSignal stop) : interval(interval), stop(std::move(stop)) {}

  std::chrono::milliseconds interval = kFollowInterval;
  CancelSignal stop;
};

// `logs <project> [--build] [--follow]`: prints the project's application log, or with --build the
// build log of its latest release, and with --follow keeps printing what is added, looking every
// `follow.interval`, across the file being replaced or truncated. No project given, an unknown or
// ambiguous one, or no log yet: logs why (an unknown project with the known ones), sets the exit
// status to 1 and returns.
boost::asio::awaitable<void> showLogs(LogsRequest request, FollowControl follow = {});

}  // namespace cairnfield::cli
