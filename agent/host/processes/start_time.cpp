/*
 * Works out when a process started, in epoch milliseconds, and uses that to tell a recorded
 * process from a later one with the same pid. A liveness check reads the process's stat and the
 * system uptime from /proc, turns them into a start time and compares it with the recorded one
 * within a tolerance. The parsers for elapsed-time columns and WMI dates turn other sources' texts
 * into numbers and touch no system state. Malformed or unreadable input yields an empty optional,
 * which the comparison treats as a different process.
 */
#include "agent/host/processes/start_time.hpp"

#include "agent/base/text.hpp"
#include "agent/host/processes/proc_file.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace cairnfield::processes {

namespace {

// Refuses empty text as well as signs and blanks, which is what rejects "05:" and "-05:07" in the
// elapsed column.
bool allDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

double nowMilliseconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double, std::milli>(now).count();
}

// The rate is asked for once and kept. sysconf reports failure as -1, and 100 then stands in so
// that the division by the rate stays defined.
long ticksPerSecond() {
  static const long ticks = [] {
    const long reported = ::sysconf(_SC_CLK_TCK);
    return reported > 0 ? reported : 100L;
  }();
  return ticks;
}

}  // namespace

std::optional<double> startTimeFromProcStat(std::string_view statText, std::string_view uptimeText, long ticksPerSecond,
                                            double nowMilliseconds) {
  // The command name in parentheses may itself hold blanks and parentheses.
  const std::size_t close = statText.rfind(')');
  // A rate of zero or less is refused here because it is the divisor below.
  if (close == std::string_view::npos || ticksPerSecond <= 0) return std::nullopt;
  const auto fields = whiteSpaceFields(statText.substr(close + 1));
  // fields[0] is field 3 (the state), so field 22 (the start time) is fields[19].
  if (fields.size() < 20) return std::nullopt;
  // An ended process keeps its stat entry, start time included, until its parent reaps it. Without
  // this line it would still count as alive.
  if (fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  const auto startTicks = parseNumber<unsigned long long>(fields[19]);
  const auto uptimeFields = whiteSpaceFields(uptimeText);
  if (!startTicks || uptimeFields.empty()) return std::nullopt;
  const auto uptimeSeconds = parseNumber<double>(uptimeFields[0]);
  if (!uptimeSeconds) return std::nullopt;
  // Age is uptime minus the start since boot. With 1000.50 s of uptime and 50000 ticks at 100 per
  // second, that is 1000500 - 500000 = 500500 ms before now.
  const double elapsed = *uptimeSeconds * 1000.0 - static_cast<double>(*startTicks) * 1000.0 / ticksPerSecond;
  return nowMilliseconds - elapsed;
}

std::optional<double> parseElapsedColumn(std::string_view text) {
  text = trimmed(text);
  double days = 0;
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    if (!allDigits(text.substr(0, dash))) return std::nullopt;
    days = *parseNumber<double>(text.substr(0, dash));
    text.remove_prefix(dash + 1);
  }
  std::vector<double> parts;
  std::size_t start = 0;
  // Runs at least once, so text without a colon gives a single part and is refused by the count
  // below.
  while (true) {
    const std::size_t colon = text.find(':', start);
    const auto part = text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (!allDigits(part)) return std::nullopt;
    parts.push_back(*parseNumber<double>(part));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // mm:ss, or hh:mm:ss; days only in front of hours.
  if (parts.size() < 2 || parts.size() > 3 || (dash != std::string_view::npos && parts.size() != 3))
    return std::nullopt;
  // Each step shifts the sum by a factor of 60: 01:05:07 goes 1, 65, 3907 seconds. With "2-" in
  // front, 172800 seconds are added, giving 176707000 ms.
  double seconds = 0;
  for (double part : parts) seconds = seconds * 60 + part;
  return (days * 86400 + seconds) * 1000;
}

std::optional<double> parseWmiDate(std::string_view text) {
  // yyyymmddHHMMSS.ffffff±UUU
  if (text.size() != 25 || text[14] != '.' || (text[21] != '+' && text[21] != '-')) return std::nullopt;
  // The length check above keeps these positions in range, and the digit checks let the helper
  // below dereference its results; its longest run is six digits.
  if (!allDigits(text.substr(0, 14)) || !allDigits(text.substr(15, 6)) || !allDigits(text.substr(22, 3))) {
    return std::nullopt;
  }
  const auto number = [&](std::size_t at, std::size_t length) { return *parseNumber<int>(text.substr(at, length)); };
  const std::chrono::year_month_day date{std::chrono::year(number(0, 4)), std::chrono::month(number(4, 2)),
                                         std::chrono::day(number(6, 2))};
  const int hours = number(8, 2), minutes = number(10, 2), seconds = number(12, 2);
  // The calendar types accept impossible dates such as 31 February until ok() is asked. Second 60
  // is allowed for a leap second and runs on into the next minute.
  if (!date.ok() || hours > 23 || minutes > 59 || seconds > 60) return std::nullopt;
  const int offsetMinutes = number(22, 3) * (text[21] == '-' ? -1 : 1);
  const double localMilliseconds =
      static_cast<double>(std::chrono::sys_days(date).time_since_epoch().count()) * 86400000.0 +
      ((hours * 60.0 + minutes) * 60.0 + seconds) * 1000.0 + number(15, 6) / 1000.0;
  // The text holds local time, so the offset is taken away: 14:30:05 with +060 and 08:30:05 with
  // -300 both become 13:30:05 UTC.
  return localMilliseconds - offsetMinutes * 60000.0;
}

std::optional<double> readStartTime(int pid) {
  if (pid <= 0) return std::nullopt;
  const auto stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  const auto uptime = readProcFile("/proc/uptime");
  if (!stat || !uptime) return std::nullopt;
  // The clock is read after the uptime, so a delay between them moves the result later by that
  // much. Setting the system clock moves it too; the tolerance absorbs small shifts.
  return startTimeFromProcStat(*stat, *uptime, ticksPerSecond(), nowMilliseconds());
}

bool sameIncarnation(std::optional<double> measuredStart, double recordedStart) {
  // The presence test comes first, so an empty reading gives false and is not dereferenced.
  return measuredStart && std::abs(*measuredStart - recordedStart) <= static_cast<double>(kStartTimeTolerance.count());
}

bool isAlive(const ProcessHandle& handle) { return sameIncarnation(readStartTime(handle.pid), handle.startedAt); }

}  // namespace cairnfield::processes
