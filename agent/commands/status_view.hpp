#pragma once
// How `status` shows its report: a table in the console's style, or one JSON document.
//
// The JSON document, members always present and in this order (instants as ISO-8601 UTC text,
// null where unknown):
//   generatedAt       when the report was made
//   stateDir          the state directory read
//   machine           {name, agentId} from agent.json
//   daemon            {running, pid, startedAt, lastHeartbeatAt}; the last two only from the running
//                     daemon's own published status
//   caddy             {running, pid}
//   projects          the assigned projects, in their order, each:
//                       id, name, type ("static" | "server"), enabled, commitSha (the deployed
//                       commit, in full), state ("live" | "deploying" | "postponed" | "failed" |
//                       "stopped" | "notDeployed"), action ({kind: "deploy" | "restart" |
//                       "teardown", commitSha, startedAt}), failure ({commitSha, failedAt,
//                       retryAfter, error, releaseId, buildLog, failedBeforeBuild}: the release it
//                       built, the path of its build log when it has one, and whether it failed
//                       before its build, the last two null when the daemon named no release),
//                       postponement ({commitSha, freeMiB, neededMiB, directory, since}: a deploy
//                       that waits for disk space under the state directory), urls (a list,
//                       possibly empty), pid, processStartedAt, uptimeSeconds
//   awaitingTeardown  the deployed projects no longer assigned, in the same form (name and enabled
//                     null)
//   problems          what could not be read, one sentence each

#include <string>

#include "agent/base/json.hpp"
#include "agent/commands/status_report.hpp"
#include "agent/log/console.hpp"
#include "agent/records/instant.hpp"

namespace cairnfield::cli {

// The name of a state in the JSON document ("live", "notDeployed", ...).
std::string_view stateName(ProjectState state);

// The report as the JSON document above, with uptimes measured at `now`.
Json statusJson(const StatusReport& report, records::Instant now);

// The report as the table, coloured as `style` says, with ages and uptimes measured at `now`;
// every line ends with a line break.
std::string statusTable(const StatusReport& report, const log::ConsoleStyle& style, records::Instant now);

// A duration of whole seconds, in its two largest units: "45s", "4m 12s", "2h 5m", "3d 4h".
std::string durationText(std::chrono::seconds duration);

}  // namespace cairnfield::cli
