#pragma once
// When a process started, and whether a recorded process is still the same incarnation: a pid
// that the system has given to a new process has a different start time.

#include "agent/host/processes/process_handle.hpp"

#include <chrono>
#include <optional>
#include <string_view>

namespace cairnfield::processes {

// The largest difference between two start times that still names the same process.
inline constexpr std::chrono::milliseconds kStartTimeTolerance{2000};

// The start time in epoch milliseconds from the text of /proc/<pid>/stat (start in clock ticks
// since boot, field 22), the text of /proc/uptime and the ticks per second, measured at
// `nowMilliseconds`; nothing for malformed texts and for a process that has ended and awaits
// its parent (state Z or X).
std::optional<double> startTimeFromProcStat(std::string_view statText, std::string_view uptimeText, long ticksPerSecond,
                                            double nowMilliseconds);

// Milliseconds of an elapsed-time column as `ps -o etime=` prints it, "[[dd-]hh:]mm:ss"; nothing
// for any other form.
std::optional<double> parseElapsedColumn(std::string_view text);

// Epoch milliseconds of a WMI date, "yyyymmddHHMMSS.ffffff" followed by the offset from UTC in
// minutes ("+060", "-300"); nothing for any other form.
std::optional<double> parseWmiDate(std::string_view text);

// The start time of the process `pid` in epoch milliseconds; nothing when there is no such
// running process or it cannot be read.
std::optional<double> readStartTime(int pid);

// True when a measured start time is present and lies within kStartTimeTolerance of the
// recorded one, the bound included.
bool sameIncarnation(std::optional<double> measuredStart, double recordedStart);

// True when the handle's process still runs and is the same incarnation.
bool isAlive(const ProcessHandle& handle);

}  // namespace cairnfield::processes
