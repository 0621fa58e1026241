/*
 * Gathers one report and renders it either as a single JSON document or as a table followed by a
 * warning for each problem. Problems leave the exit status at 0.
 */
#include "agent/commands/status.hpp"

#include <chrono>

#include "agent/base/json.hpp"
#include "agent/commands/status_report.hpp"
#include "agent/commands/status_view.hpp"

namespace cairnfield::cli {

int showStatus(const StatusContext& context, std::ostream& out) {
  const std::optional<StatusReport> report = readStatusReport(context.paths);
  if (!report) {
    context.logger.error("this machine is not set up: " + context.paths.stateDir().string() +
                         " does not exist. run `cairnfield setup` first.");
    return 1;
  }
  // One reading of the clock serves the whole output, so ages and uptimes in it agree.
  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  if (context.json) {
    out << toFileText(statusJson(*report, now)) << '\n';
  } else {
    out << statusTable(*report, context.style, now);
    for (const std::string& problem : report->problems) context.logger.warn(problem);
  }
  out.flush();
  return 0;
}

}  // namespace cairnfield::cli
