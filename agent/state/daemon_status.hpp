#pragma once
// What only the running daemon knows, published for `cairnfield status` in daemon-status.json in
// the state directory: when it started, what the kernel confines its projects to, when its last
// heartbeat succeeded, the action under way per project, the failed deploys that back off and the deploys postponed
// for lack of disk space. The file is replaced
// atomically whenever one of these changes, never on a timer, and only by a daemon: once that daemon has ended (its pid
// no longer holds the daemon lock) the file is stale. It is no store of record: a daemon that cannot write it logs why
// once and goes on (on a full disk after giving up the state directory's reserve).

#include "agent/base/json.hpp"
#include "agent/log/logger.hpp"
#include "agent/records/instant.hpp"
#include "agent/state/space_reserve.hpp"
#include "agent/state/state_paths.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace cairnfield {

// An action of the daemon under way for a project.
struct DaemonAction {
  std::string kind;                      // "deploy", "restart" or "teardown"
  std::optional<std::string> commitSha;  // none for a teardown
  records::Instant startedAt{};
  std::optional<std::string> releaseId;  // the release a deploy builds; none for other actions

  friend bool operator==(const DaemonAction&, const DaemonAction&) = default;
};

// A failed deploy, which is not tried again with the same target before `retryAfter`.
struct DaemonFailure {
  std::string commitSha;
  records::Instant failedAt{};
  records::Instant retryAfter{};
  std::string error;                     // the first line of the error
  std::optional<std::string> releaseId;  // the release it built; none from a daemon that did not say

  friend bool operator==(const DaemonFailure&, const DaemonFailure&) = default;
};

// A deploy that waits for disk space: it goes ahead by itself at a later pass once the file system
// under `directory` has `neededMiB` free.
struct DaemonPostponement {
  std::string commitSha;
  std::uint64_t freeMiB = 0;    // free when it was last tried
  std::uint64_t neededMiB = 0;  // the floor
  std::string directory;        // the state directory, whose file system is short of space
  records::Instant since{};     // when the project's deploys were first postponed

  friend bool operator==(const DaemonPostponement&, const DaemonPostponement&) = default;
};

// What the kernel confines the daemon's projects to.
struct DaemonConfinement {
  bool confined = false;
  // What is confined ("files, ports, signals (Landlock ABI 7)"), or why nothing is.
  std::string description;

  friend bool operator==(const DaemonConfinement&, const DaemonConfinement&) = default;
};

struct DaemonStatusRecord {
  long pid = 0;
  records::Instant startedAt{};
  std::optional<DaemonConfinement> confinement;  // none from a daemon that did not say
  std::optional<records::Instant> lastHeartbeatAt;
  std::map<std::string, DaemonAction> actions;    // by project id
  std::map<std::string, DaemonFailure> failures;  // by project id
  // By project id; none in the file of a daemon of an earlier version.
  std::map<std::string, DaemonPostponement> postponements;

  friend bool operator==(const DaemonStatusRecord&, const DaemonStatusRecord&) = default;

  // The file's JSON: members in the order above, instants as ISO-8601 UTC text.
  Json toJson() const;
  // The record of a decoded file; throws std::runtime_error naming the member at fault.
  static DaemonStatusRecord validate(const Json& json);
};

class DaemonStatus {
 public:
  using Clock = std::function<records::Instant()>;

  // The status of the daemon whose state lives under `paths`; nothing is written before
  // `started`. A write that fails is logged once on `logger`.
  DaemonStatus(StatePaths paths, log::Logger logger, Clock clock = systemNow);

  // This process is the daemon from now on: its pid, start time and its projects' confinement, no
  // beat, no actions, no failures (what an earlier daemon left is dropped).
  void started(std::optional<DaemonConfinement> confinement = std::nullopt);

  // A heartbeat succeeded now.
  void heartbeatSucceeded();

  // An action of the project began now; `commitSha` names what it deploys or restarts, `releaseId`
  // the release a deploy builds.
  void actionStarted(const std::string& projectId, std::string kind, std::optional<std::string> commitSha,
                     std::optional<std::string> releaseId = std::nullopt);

  // The project's action ended, whatever its outcome.
  void actionEnded(const std::string& projectId);

  // A deploy of the project's release `releaseId` (of `commitSha`) failed: `error` (its first line
  // is kept) at `failedAt`, backing off until `retryAfter`.
  void deployFailed(const std::string& projectId, std::string commitSha, std::string releaseId,
                    records::Instant failedAt, records::Instant retryAfter, const std::string& error);

  // The project's failure no longer holds (a deploy succeeded, or the project was torn down).
  void failureCleared(const std::string& projectId);

  // A deploy of the project's `commitSha` was postponed: `freeMiB` free under `directory`, where it
  // needs `neededMiB`. A project that stays postponed keeps the time it was first postponed.
  void deployPostponed(const std::string& projectId, std::string commitSha, std::uint64_t freeMiB,
                       std::uint64_t neededMiB, std::string directory);

  // The project's deploy is no longer postponed (it went ahead, or the project went).
  void postponementCleared(const std::string& projectId);

  // The value published last (or to be published once started).
  const DaemonStatusRecord& current() const { return record_; }

  // The file under `paths` as a daemon last wrote it; nothing when it is missing or unreadable.
  static std::optional<DaemonStatusRecord> read(const StatePaths& paths);

  // The system's clock at millisecond precision.
  static records::Instant systemNow();

 private:
  void publish();

  StatePaths paths_;
  log::Logger logger_;
  Clock clock_;
  SpaceReserve reserve_;
  DaemonStatusRecord record_;
  bool publishing_ = false;
  bool failureLogged_ = false;
};

}  // namespace cairnfield
