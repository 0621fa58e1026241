#pragma once
// What `status` knows of this machine, gathered from the state directory, the daemon's lock and
// one pass over /proc. Gathering only reads: it writes no file and signals no process.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/records/instant.hpp"
#include "agent/state/daemon_status.hpp"
#include "agent/state/state_paths.hpp"

namespace cairnfield::cli {

// Where a project stands, from the most to the least pressing.
enum class ProjectState {
  deploying,    // an action of the running daemon is under way (its kind says which)
  postponed,    // the running daemon waits for disk space to deploy
  failed,       // the running daemon holds a failed deploy back
  live,         // a server whose recorded process runs, or a static site with a record
  stopped,      // a server whose recorded process is gone
  notDeployed,  // no record
};

// One project: an assigned one, or a deployed one that is no longer assigned.
struct ProjectStatus {
  std::string id;
  std::optional<std::string> name;       // none once the project is no longer assigned
  std::optional<bool> isStatic;          // from the assignment, else from the record; none without either
  std::optional<bool> enabled;           // none once the project is no longer assigned
  std::optional<std::string> commitSha;  // the deployed commit, in full
  ProjectState state = ProjectState::notDeployed;
  std::optional<DaemonAction> action;
  std::optional<DaemonFailure> failure;
  std::optional<DaemonPostponement> postponement;
  std::optional<std::filesystem::path> failureBuildLog;  // the failed deploy's build log, when it has one
  std::optional<bool> failedBeforeBuild;  // whether it has none; unknown when the daemon named no release
  std::vector<std::string> urls;
  std::optional<int> pid;                            // a server's running process
  std::optional<records::Instant> processStartedAt;  // when that process started
};

// The machine as a whole.
struct MachineStatus {
  std::optional<std::string> name;                  // from agent.json
  std::optional<std::string> agentId;               // from agent.json
  bool daemonRunning = false;                       // some process holds the daemon lock
  std::optional<long> daemonPid;                    // the holder's pid, when its lock file names it
  std::optional<records::Instant> daemonStartedAt;  // from the running daemon's published status
  std::optional<records::Instant> lastHeartbeatAt;  // the running daemon's last successful beat
  std::optional<DaemonConfinement> confinement;     // what the running daemon's projects are confined to
  bool caddyRunning = false;
  std::optional<int> caddyPid;
};

// Everything `status` shows, with what could not be read.
struct StatusReport {
  std::filesystem::path stateDir;
  MachineStatus machine;
  std::vector<ProjectStatus> projects;          // the assigned ones, in their order
  std::vector<ProjectStatus> awaitingTeardown;  // deployed but no longer assigned, in record order
  std::vector<std::string> problems;            // one sentence per file that could not be read
};

// The report of the state directory of `paths`; nothing when that directory does not exist.
// Missing, malformed or foreign files become problems and are left out; nothing throws for them.
std::optional<StatusReport> readStatusReport(const StatePaths& paths);

// The URLs under which a site is reached, from the first line of its site file (its addresses,
// separated by commas, then "{"): a development address "http://<name>.localhost" as
// "http://<name>.localhost:8080", a bare address as "https://<address>", any other as it stands.
std::vector<std::string> urlsFromSiteLine(std::string_view line);

// True when a NUL-separated /proc command line runs the web server `executable` with `run`.
bool runsCaddy(std::string_view commandLine, const std::filesystem::path& executable);

}  // namespace cairnfield::cli
