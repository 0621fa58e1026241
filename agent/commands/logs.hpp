#pragma once
// The `logs` command: a project's application log, or the log of its latest build with whose build
// it is and what became of it, as the daemon left them in the state directory; with --follow it
// keeps printing as the log grows. It reads the state directory and never writes to it.

#include "agent/base/cancel_signal.hpp"
#include "agent/base/process_exit.hpp"
#include "agent/base/unique_fd.hpp"
#include "agent/log/logger.hpp"
#include "agent/records/deployment_record.hpp"
#include "agent/records/heartbeat_records.hpp"
#include "agent/state/daemon_status.hpp"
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

#include <sys/stat.h>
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

// `logs/build-<releaseId>.log` in the project's directory.
std::filesystem::path buildLogPath(const StatePaths& paths, std::string_view projectId, std::string_view releaseId);

// What the running daemon published of one project: its action under way and its failed deploy.
struct DaemonView {
  std::optional<DaemonAction> action;
  std::optional<DaemonFailure> failure;
};

// The status that the daemon running on the state directory published; nothing when no daemon
// holds its lock, or when the file is missing, unreadable or another process's.
std::optional<DaemonStatusRecord> runningDaemonStatus(const StatePaths& paths);

// The build log that `logs --build` shows, and what it says first.
struct BuildLogChoice {
  std::optional<std::filesystem::path> path;  // none when the project has no build log
  // The latest deploy when it has no build log of its own: under way and not yet building, or
  // failed before its build.
  std::optional<std::string> note;
  // Whose build the log holds (commit and release) and what became of it; empty without a log.
  std::string headline;
};

// The log of the project's latest build: that of the deploy the running daemon has under way or
// holds as failed when it exists, else the newest `logs/build-<releaseId>.log` by modification
// time. Its build is under way or failed when it is the release of that deploy (by its commit
// when the daemon did not name the release), went live when it is the recorded release (the last
// component of the record's directory), and otherwise did not go live: it failed or was
// interrupted, by a daemon that ended since or forgot the failure when it started again.
BuildLogChoice chooseBuildLog(const StatePaths& paths, std::string_view projectId,
                              const std::optional<records::DeploymentRecord>& record, const DaemonView& daemon);

// Reads a log file from its start and, on later calls, what was added to it since. A file that
// another one replaces at the path (a log writer rotated it away) is read to its end and the new
// one from its start; a file truncated below what was read is read again from its start.
class LogReader {
 public:
  explicit LogReader(std::filesystem::path path);

  // The next text of the log, at most `limit` bytes; empty when nothing is new or there is no file.
  std::string next(std::size_t limit);

  // Opens the file at the path now, unless one is held already.
  void open();

  // True when the file held is `status`'s.
  bool holds(const struct stat& status) const;

 private:
  // Opens the file at the path when it is another one than the one held; true when it did.
  bool reopen();
  // Reads on from the offset of the file held; empty at its end.
  std::string readHeld(std::size_t limit);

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
// log of its latest build (chooseBuildLog) after the choice's note and headline, one line each,
// each across its rotated files, oldest first (`app.log.4` ... `app.log.1`, then `app.log`), and
// with --follow keeps printing what is added, looking every `follow.interval`, across the file
// being rotated, replaced or truncated. No project given, an unknown or ambiguous one, or no log yet: logs
// why (an unknown project with the known ones; a missing build log with the note), sets the exit
// status to 1 and returns.
boost::asio::awaitable<void> showLogs(LogsRequest request, FollowControl follow = {});

}  // namespace cairnfield::cli
