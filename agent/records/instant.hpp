#pragma once
// Points in time of the service records: read from ISO-8601 text or from a number of
// milliseconds since the epoch, held at millisecond precision, written as ISO-8601 UTC text.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cairnfield::records {

using Instant = std::chrono::sys_time<std::chrono::milliseconds>;

// The farthest an instant may lie from the epoch, in either direction (100,000,000 days).
inline constexpr std::int64_t kMaxEpochMilliseconds = 8'640'000'000'000'000;

// Reads ISO-8601 text: a date "YYYY-MM-DD" (midnight UTC), or a date-time
// "YYYY-MM-DDTHH:MM[:SS[.fraction]]" with "Z", "±HH:MM" or "±HHMM" after it; a date-time
// without an offset counts as UTC. Years may also be written "±YYYYYY". The fraction may have
// any number of digits and is truncated to milliseconds. Nothing when the text has another
// form, names a day that the calendar does not have, or lies out of range.
std::optional<Instant> parseInstant(std::string_view text);

// The instant `milliseconds` after the epoch, a fraction truncated toward zero; nothing when
// the number is not finite or lies beyond kMaxEpochMilliseconds.
std::optional<Instant> instantFromEpochMilliseconds(double milliseconds);

// "YYYY-MM-DDTHH:MM:SS.mmmZ"; years outside 0000 to 9999 are written "±YYYYYY".
std::string formatInstant(Instant instant);

// True for text of the strict form "YYYY-MM-DDTHH:MM:SS[.fraction]Z" (fraction of any
// number of digits, no other offset) that names a real calendar day and time.
bool isUtcDateTimeText(std::string_view text);

}  // namespace cairnfield::records
