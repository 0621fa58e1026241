/*
 * Turns one StatusReport into output in two forms: statusJson builds a JSON document and
 * statusTable builds text with aligned columns. Both measure durations against the now they are
 * given, so all the ages in one output share the same reference instant. For the text, the
 * report's machine block comes first, then each list of projects is turned into rows, measured,
 * and only then printed, because padding depends on the widest cell of each column. The state
 * names and duration wording at the end of the file are shared helpers: the JSON and the table
 * both use the former, the table alone the latter.
 */
#include "agent/commands/status_view.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "agent/log/ansi.hpp"
#include "agent/log/display_width.hpp"

namespace cairnfield::cli {
namespace {

using namespace std::chrono;

constexpr std::size_t kShortShaLength = 7;

// Shorter input, even an empty string, comes back whole, since substr from position 0 never
// throws.
std::string shortSha(const std::string& sha) { return sha.substr(0, kShortShaLength); }

// For an optional instant, overload resolution prefers this plain function to the template below,
// so times go out through formatInstant.
Json optionalJson(const std::optional<records::Instant>& instant) {
  return instant ? Json(records::formatInstant(*instant)) : Json(nullptr);
}

// An absent value becomes an explicit null, so the key still appears in the output.
template <class T>
Json optionalJson(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The set of keys is the same for each project, with null where something is unknown, so a reader
// of the JSON need not test for missing keys. Keep that when adding a field: give it a null branch
// too.
Json projectJson(const ProjectStatus& project, records::Instant now) {
  Json json = Json::object();
  json["id"] = project.id;
  json["name"] = optionalJson(project.name);
  // Three outcomes: an unset isStatic gives null and must not be read as "server".
  json["type"] = project.isStatic ? Json(*project.isStatic ? "static" : "server") : Json(nullptr);
  json["enabled"] = optionalJson(project.enabled);
  json["commitSha"] = optionalJson(project.commitSha);
  json["state"] = stateName(project.state);
  if (project.action) {
    json["action"] = {{"kind", project.action->kind},
                      {"commitSha", optionalJson(project.action->commitSha)},
                      {"startedAt", records::formatInstant(project.action->startedAt)}};
  } else {
    json["action"] = nullptr;
  }
  if (project.failure) {
    // The build log path and failedBeforeBuild are held on the project, not on the failure, yet
    // they are written inside this object, so they show up only when a failure is present.
    json["failure"] = {{"commitSha", project.failure->commitSha},
                       {"failedAt", records::formatInstant(project.failure->failedAt)},
                       {"retryAfter", records::formatInstant(project.failure->retryAfter)},
                       {"error", project.failure->error},
                       {"releaseId", optionalJson(project.failure->releaseId)},
                       {"buildLog", project.failureBuildLog ? Json(project.failureBuildLog->string()) : Json(nullptr)},
                       {"failedBeforeBuild", optionalJson(project.failedBeforeBuild)}};
  } else {
    json["failure"] = nullptr;
  }
  if (project.postponement) {
    json["postponement"] = {{"commitSha", project.postponement->commitSha},
                            {"freeMiB", project.postponement->freeMiB},
                            {"neededMiB", project.postponement->neededMiB},
                            {"directory", project.postponement->directory},
                            {"since", records::formatInstant(project.postponement->since)}};
  } else {
    json["postponement"] = nullptr;
  }
  json["urls"] = project.urls;
  json["pid"] = optionalJson(project.pid);
  json["processStartedAt"] = optionalJson(project.processStartedAt);
  // The cast cuts fractions of a second, and a start time later than now gives 0 instead of a
  // negative uptime.
  json["uptimeSeconds"] =
      project.processStartedAt
          ? Json(std::max<long long>(0, duration_cast<seconds>(now - *project.processStartedAt).count()))
          : Json(nullptr);
  return json;
}

// "2026-12-16 10:15:00 UTC".
std::string timeText(records::Instant instant) {
  std::string text = records::formatInstant(time_point_cast<seconds>(instant));
  // Rearranges text shaped like 2026-12-16T10:15:00.000Z: 10 characters of date, the T, 8 of time,
  // and the last 5 dropped. Text of another length or without the T is returned as it came.
  if (text.size() == 24 && text[10] == 'T') return text.substr(0, 10) + " " + text.substr(11, 8) + " UTC";
  return text;
}

// Lets callers paint unconditionally: with colours off, or in plain style, the text is returned
// unchanged. Widths must be taken from text before it is painted, since colour codes add
// characters that take up no columns.
class Painter {
 public:
  explicit Painter(const log::ConsoleStyle& style) : colors_(style.colors && !style.plain) {}
  std::string operator()(log::Color color, std::string_view text) const {
    return colors_ ? log::paint(color, text) : std::string(text);
  }

 private:
  bool colors_;
};

// There is no default case, so a compiler can warn when a new state is not handled here. The
// return after the switch covers values outside the enumerators.
log::Color stateColor(ProjectState state) {
  switch (state) {
    case ProjectState::live:
      return log::Color::green;
    case ProjectState::deploying:
      return log::Color::cyan;
    case ProjectState::postponed:
      return log::Color::yellow;
    case ProjectState::failed:
      return log::Color::red;
    case ProjectState::stopped:
      return log::Color::yellow;
    case ProjectState::notDeployed:
      return log::Color::grey;
  }
  return log::Color::grey;
}

// Gives the state cell its detail. A deploy of 1a2b3c4d5e that began 65 seconds ago reads
// "deploying 1a2b3c4 (1m 5s)". A postponed or deploying state that lacks its matching record falls
// back to the bare state name.
std::string stateText(const ProjectStatus& project, records::Instant now) {
  if (project.state == ProjectState::postponed && project.postponement) {
    return "postponed " + shortSha(project.postponement->commitSha) + " (" +
           std::to_string(project.postponement->freeMiB) + " MiB free, needs " +
           std::to_string(project.postponement->neededMiB) + " MiB)";
  }
  if (project.state != ProjectState::deploying || !project.action) {
    // stateName returns the one-word "notDeployed" used in the JSON, so the table spells this
    // state out itself.
    return project.state == ProjectState::notDeployed ? "not deployed" : std::string(stateName(project.state));
  }
  const DaemonAction& action = *project.action;
  // A kind not listed here is shown as the daemon gave it.
  std::string text = action.kind == "deploy"     ? "deploying"
                     : action.kind == "restart"  ? "restarting"
                     : action.kind == "teardown" ? "tearing down"
                                                 : action.kind;
  if (action.commitSha && action.kind != "teardown") text += " " + shortSha(*action.commitSha);
  text +=
      " (" + durationText(duration_cast<seconds>(std::max(now - action.startedAt, records::Instant::duration{}))) + ")";
  return text;
}

// The order is the printing order and must match kHeadings. kUrls has to stay last, because the
// measuring loops stop at it and extra URLs are lined up under it. kColumns is the count, not a
// column.
enum Column { kName, kType, kEnabled, kCommit, kState, kPid, kUptime, kUrls, kColumns };
constexpr std::array<std::string_view, kColumns> kHeadings = {"PROJECT", "TYPE", "ENABLED", "COMMIT",
                                                              "STATE",   "PID",  "UPTIME",  "URLS"};

// Holds a pointer to the project without owning it, so the report must outlive its rows.
struct Row {
  std::array<std::string, kColumns> cells;
  const ProjectStatus* project = nullptr;
  std::string logsName;  // what `cairnfield logs` knows the project by
};

// Leaves two things for others to fill: the URL cell, which Table::row sets, and logsName, which
// statusTable sets once it knows which names are unique. Pass a project that lives on, not a
// temporary, as its address is kept.
Row rowOf(const ProjectStatus& project, records::Instant now) {
  Row row;
  row.project = &project;
  row.cells[kName] = project.name.value_or(project.id);
  row.cells[kType] = project.isStatic ? (*project.isStatic ? "static" : "server") : "-";
  row.cells[kEnabled] = project.enabled ? (*project.enabled ? "yes" : "no") : "-";
  row.cells[kCommit] = project.commitSha ? shortSha(*project.commitSha) : "-";
  row.cells[kState] = stateText(project, now);
  row.cells[kPid] = project.pid ? std::to_string(*project.pid) : "-";
  row.cells[kUptime] = project.processStartedAt ? durationText(duration_cast<seconds>(std::max(
                                                      now - *project.processStartedAt, records::Instant::duration{})))
                                                : "-";
  return row;
}

// Measure the headings and each row before printing any of them. line() subtracts a cell's width
// from its column's width, so a cell that was never measured could make the result negative and,
// once cast, a huge count of blanks.
class Table {
 public:
  Table(const Painter& paint, const log::ConsoleStyle& style, records::Instant now)
      : paint_(paint), unicode_(style.unicode && !style.plain), now_(now) {}

  void measure(const Row& row) {
    // The URL column is last and gets no padding, so it is not measured and long URLs do not widen
    // anything.
    for (int column = 0; column < kUrls; ++column) {
      widths_[column] = std::max(widths_[column], log::displayWidth(row.cells[column]));
    }
  }
  void measureHeadings() {
    for (int column = 0; column < kUrls; ++column) {
      widths_[column] = std::max(widths_[column], log::displayWidth(kHeadings[column]));
    }
  }

  std::string headings() const {
    std::array<std::string, kColumns> cells;
    for (int column = 0; column < kColumns; ++column) cells[column] = kHeadings[column];
    // Passing no project turns off painting per cell, so the whole line can be painted grey at
    // once.
    return paint_(log::Color::grey, line(cells, nullptr)) + "\n";
  }

  // The first URL shares the line with the other cells, and each further one gets its own line
  // beneath it. Failure and postponement notes follow, so one project may take several lines.
  std::string row(const Row& row) const {
    const ProjectStatus& project = *row.project;
    std::array<std::string, kColumns> cells = row.cells;
    if (!project.urls.empty()) cells[kUrls] = project.urls.front();
    std::string text = line(cells, &project) + "\n";
    for (std::size_t more = 1; more < project.urls.size(); ++more) {
      text += std::string(urlColumn(), ' ') + project.urls[more] + "\n";
    }
    if (project.failure) text += failureLines(project, row.logsName);
    if (project.postponement) text += postponementLine(*project.postponement);
    return text;
  }

 private:
  std::size_t urlColumn() const {
    std::size_t column = 0;
    // The 2 is the gap that line() puts between columns, and the two must change together. With
    // only the headings measured, the widths 7, 4, 7, 6, 5, 3 and 6 add up to 38, plus 14 for the
    // gaps, so URLs start after 52 columns.
    for (int index = 0; index < kUrls; ++index) column += static_cast<std::size_t>(widths_[index]) + 2;
    return column;
  }

  // The cells padded to their columns; the state painted in its colour. Trailing blanks are cut.
  std::string line(const std::array<std::string, kColumns>& cells, const ProjectStatus* project) const {
    std::string text;
    // Blanks owed are held back until a cell with text follows, which is how a row without URLs
    // ends with no trailing blanks.
    std::size_t pending = 0;
    for (int column = 0; column < kColumns; ++column) {
      const std::string& cell = cells[column];
      if (!cell.empty()) {
        text.append(pending, ' ');
        pending = 0;
        text += project && column == kState ? paint_(stateColor(project->state), cell)
                : project && cell == "-"    ? paint_(log::Color::grey, cell)
                                            : cell;
      }
      // Uses the unpainted cell, so colours do not disturb the alignment. In a column 7 wide,
      // "api" owes 7 - 3 + 2 = 6 blanks.
      if (column + 1 < kColumns) pending += static_cast<std::size_t>(widths_[column] - log::displayWidth(cell) + 2);
    }
    return text;
  }

  // The failed deploy, then its build log: its path, or the command that finds it when the daemon
  // did not say which release the deploy built. A deploy that failed before its build has none.
  std::string failureLines(const ProjectStatus& project, const std::string& logsName) const {
    // The caller must have checked that failure is set.
    const DaemonFailure& failure = *project.failure;
    // A retry time equal to now or already past reads "due now", so the subtraction is made only
    // when it is positive.
    std::string due =
        failure.retryAfter > now_ ? "in " + durationText(duration_cast<seconds>(failure.retryAfter - now_)) : "due now";
    const std::string arrow = unicode_ ? "\u21b3" : "->";
    std::string text = arrow + " deploy of " + shortSha(failure.commitSha) + " failed" +
                       (project.failedBeforeBuild.value_or(false) ? " before building" : "") + ", backed off until " +
                       timeText(failure.retryAfter) + " (" + due + ")";
    // The error goes on the same line. Lines below it are indented by these 2 blanks, the arrow's
    // display width and 1 more, which is 5 for "->".
    std::string lines = "  " + paint_(log::Color::red, text + ": " + failure.error) + "\n";
    // Under the text after the arrow.
    const std::string indent(static_cast<std::size_t>(2 + log::displayWidth(arrow) + 1), ' ');
    // The second test asks whether failedBeforeBuild has a value, not whether it is true. With no
    // path, an unset value prints the command, while a set one prints no log line.
    if (project.failureBuildLog) {
      lines += indent + paint_(log::Color::grey, "build log: " + project.failureBuildLog->string()) + "\n";
    } else if (!project.failedBeforeBuild) {
      lines += indent + paint_(log::Color::grey, "build log: `cairnfield logs " + logsName + " --build`") + "\n";
    }
    return lines;
  }

  // The deploy that waits for disk space, and where.
  std::string postponementLine(const DaemonPostponement& postponement) const {
    const std::string arrow = unicode_ ? "\u21b3" : "->";
    const std::string text = arrow + " deploy of " + shortSha(postponement.commitSha) + " postponed since " +
                             timeText(postponement.since) + ": " + std::to_string(postponement.freeMiB) +
                             " MiB free under " + postponement.directory + ", needs " +
                             std::to_string(postponement.neededMiB) + " MiB; it goes ahead once there is room";
    return "  " + paint_(log::Color::yellow, text) + "\n";
  }

  // Held by reference, so the Painter must outlive the table.
  const Painter& paint_;
  bool unicode_;
  records::Instant now_;
  std::array<int, kColumns> widths_{};
};

}  // namespace

// These words are the values of "state" in the JSON, so changing one changes that output as well
// as the table. The views point at string literals and stay valid.
std::string_view stateName(ProjectState state) {
  switch (state) {
    case ProjectState::live:
      return "live";
    case ProjectState::deploying:
      return "deploying";
    case ProjectState::postponed:
      return "postponed";
    case ProjectState::failed:
      return "failed";
    case ProjectState::stopped:
      return "stopped";
    case ProjectState::notDeployed:
      return "notDeployed";
  }
  return "notDeployed";
}

// Shows at most two neighbouring units and cuts the rest: 93784 seconds is 1d 2h 3m 4s and reads
// "1d 2h". Negative durations read "0s".
std::string durationText(seconds duration) {
  const long long total = std::max<long long>(0, duration.count());
  const long long days = total / 86400, hours = total % 86400 / 3600, minutes = total % 3600 / 60, secs = total % 60;
  auto pair = [](long long first, const char* firstUnit, long long second, const char* secondUnit) {
    std::string text = std::to_string(first) + firstUnit;
    // A zero second unit is dropped with no smaller one in its place, so 3605 seconds reads "1h".
    if (second != 0) text += " " + std::to_string(second) + secondUnit;
    return text;
  };
  if (days > 0) return pair(days, "d", hours, "h");
  if (hours > 0) return pair(hours, "h", minutes, "m");
  if (minutes > 0) return pair(minutes, "m", secs, "s");
  return std::to_string(secs) + "s";
}

Json statusJson(const StatusReport& report, records::Instant now) {
  const MachineStatus& machine = report.machine;
  Json json = Json::object();
  json["generatedAt"] = records::formatInstant(now);
  json["stateDir"] = report.stateDir.string();
  json["machine"] = {{"name", optionalJson(machine.name)}, {"agentId", optionalJson(machine.agentId)}};
  // The pid and times are written whatever "running" says, whereas the text view shows them only
  // for a running daemon.
  json["daemon"] = {{"running", machine.daemonRunning},
                    {"pid", optionalJson(machine.daemonPid)},
                    {"startedAt", optionalJson(machine.daemonStartedAt)},
                    {"lastHeartbeatAt", optionalJson(machine.lastHeartbeatAt)},
                    {"confinement", machine.confinement ? Json{{"confined", machine.confinement->confined},
                                                               {"description", machine.confinement->description}}
                                                        : Json(nullptr)}};
  json["caddy"] = {{"running", machine.caddyRunning}, {"pid", optionalJson(machine.caddyPid)}};
  // Created before the loop so that an empty list still comes out as an empty array.
  json["projects"] = Json::array();
  for (const ProjectStatus& project : report.projects) json["projects"].push_back(projectJson(project, now));
  json["awaitingTeardown"] = Json::array();
  for (const ProjectStatus& project : report.awaitingTeardown) {
    json["awaitingTeardown"].push_back(projectJson(project, now));
  }
  json["problems"] = report.problems;
  return json;
}

std::string statusTable(const StatusReport& report, const log::ConsoleStyle& style, records::Instant now) {
  const Painter paint(style);
  const MachineStatus& machine = report.machine;
  // Callers pad each name to 7 characters by hand, which keeps the values in one column.
  auto label = [&](std::string_view name) { return paint(log::Color::grey, std::string(name)) + "  "; };
  auto ago = [&](records::Instant instant) {
    return durationText(duration_cast<seconds>(std::max(now - instant, records::Instant::duration{}))) + " ago";
  };

  std::string text = label("machine");
  text += machine.name ? *machine.name : paint(log::Color::grey, "unknown");
  if (machine.agentId) text += paint(log::Color::grey, " (agent " + *machine.agentId + ")");
  text += "\n" + label("daemon ");
  if (machine.daemonRunning) {
    text += paint(log::Color::green, "running");
    if (machine.daemonPid) text += ", pid " + std::to_string(*machine.daemonPid);
    // The start time stands in only while no heartbeat is known; with neither, nothing is added.
    if (machine.lastHeartbeatAt) {
      text += ", last heartbeat " + ago(*machine.lastHeartbeatAt);
    } else if (machine.daemonStartedAt) {
      text += ", no heartbeat yet (started " + ago(*machine.daemonStartedAt) + ")";
    }
  } else {
    text += paint(log::Color::yellow, "not running");
  }
  if (machine.confinement) {
    text += "\n" + label("confine");
    text += machine.confinement->confined
                ? machine.confinement->description
                : paint(log::Color::yellow, "applications run unconfined") + ": " + machine.confinement->description;
  }
  text += "\n" + label("caddy  ");
  if (machine.caddyRunning) {
    text += paint(log::Color::green, "running");
    if (machine.caddyPid) text += ", pid " + std::to_string(*machine.caddyPid);
  } else {
    text += paint(log::Color::yellow, "not running");
  }
  text += "\n\n";

  // Each part measures its own columns: the ids that name projects no longer assigned are wider
  // than names.
  // `logs` takes a name that one project has, or else an id.
  std::map<std::string, int> named;
  // Only assigned projects are counted, and those without a name are passed over.
  for (const ProjectStatus& project : report.projects) {
    if (project.name) ++named[*project.name];
  }
  auto part = [&](const std::vector<ProjectStatus>& projects) {
    std::vector<Row> rows;
    for (const ProjectStatus& project : projects) {
      rows.push_back(rowOf(project, now));
      // Two assigned projects sharing a name count 2, so both use their id. A name that was not
      // counted reads as 0 through operator[], which also leads to the id.
      rows.back().logsName = project.name && named[*project.name] == 1 ? *project.name : project.id;
    }
    Table table(paint, style, now);
    table.measureHeadings();
    // All rows are measured before the headings are printed, since the widest cell may be in the
    // last row.
    for (const Row& row : rows) table.measure(row);
    std::string part = table.headings();
    for (const Row& row : rows) part += table.row(row);
    return part;
  };
  if (report.projects.empty()) {
    text += paint(log::Color::grey, "no projects assigned to this machine") + "\n";
  } else {
    text += part(report.projects);
  }
  // With nothing to tear down, the section is left out, title included.
  if (!report.awaitingTeardown.empty()) {
    text += "\n" + paint(log::Color::grey, "waiting for teardown (no longer assigned):") + "\n";
    text += part(report.awaitingTeardown);
  }
  return text;
}

}  // namespace cairnfield::cli
