/*
 * Converts between ISO-8601 text, epoch milliseconds and Instant with integer calendar arithmetic.
 * Text runs through a Reader, whose cursor readDate, readTime and readOffset move on in turn while
 * the first two fill a DateTimeFields; toEpochMilliseconds makes one number of it, and
 * parseInstant takes off the offset and checks the range. formatInstant goes the other way through
 * civilFromDays. The helpers stop at the first mismatch and may leave the cursor moved, so a
 * Reader is of no use after a failure.
 */
#include "agent/records/instant.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace cairnfield::records {
namespace {

constexpr std::int64_t kMillisecondsPerDay = 86'400'000;

// The fields of a date-time as written, before the offset is applied.
struct DateTimeFields {
  // The defaults matter: a bare date leaves the time fields at zero, which makes it midnight.
  std::int64_t year = 0;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

// A cursor over the text; every read either consumes what it matched or fails.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ == text_.size(); }
  // At the end this gives '\0', which matches none of the characters the callers ask for, so
  // accept needs no end check of its own.
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }

  bool accept(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // Reads exactly `count` decimal digits.
  bool digits(int count, std::int64_t& out) {
    // pos_ never passes the end, so the unsigned subtraction cannot wrap.
    if (text_.size() - pos_ < static_cast<std::size_t>(count)) return false;
    std::int64_t value = 0;
    for (int i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    out = value;
    return true;
  }

  // Reads exactly `count` digits into an int no greater than `max` and no less than `min`.
  bool number(int count, int min, int max, int& out) {
    std::int64_t value = 0;
    if (!digits(count, value) || value < min || value > max) return false;
    out = static_cast<int>(value);
    return true;
  }

  // Reads one or more digits as a fraction of a second, keeping the first three as
  // milliseconds (later digits are truncated away).
  bool fraction(int& milliseconds) {
    const std::size_t start = pos_;
    int value = 0;
    while (!atEnd() && peek() >= '0' && peek() <= '9') {
      // Only three digits enter the value, so a long fraction cannot overflow it. Short ones are
      // padded below: ".1" reads as 1 and becomes 100.
      if (pos_ - start < 3) value = value * 10 + (peek() - '0');
      ++pos_;
    }
    const std::size_t length = pos_ - start;
    if (length == 0) return false;
    for (std::size_t i = length; i < 3; ++i) value *= 10;
    milliseconds = value;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool isLeapYear(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int daysInMonth(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
  // Years are counted from March, so the leap day comes last and January and February belong to
  // the year before. For 1970-01-01 the year becomes 1969, era 4, yearOfEra 369, dayOfYear 306 and
  // dayOfEra 135080, and 4 * 146097 + 135080 - 719468 is 0.
  year -= month <= 2;
  // Rounds down for negative years too: year -1 gives era -1 and yearOfEra 399, where plain
  // division would give era 0 and a negative yearOfEra.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<std::int64_t>(year - era * 400);
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

struct CivilDate {
  std::int64_t year;
  int month;
  int day;
};

// The calendar day `days` after 1970-01-01 (negative before it).
CivilDate civilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  // Takes out the leap days before dividing by 365. The last term counts on the final day of an
  // era: dayOfEra 146096 gives (146096 - 100 + 4 - 1) / 365 = 399, but without it 400.
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  // Shifted months 0 to 9 are March to December; 10 and 11 are January and February of the next
  // calendar year, hence the added year in the return.
  const int month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  return {yearOfEra + era * 400 + (month <= 2), month, day};
}

// "YYYY-MM-DD", or with `extendedYears` also "±YYYYYY-MM-DD" (but not "-000000").
bool readDate(Reader& reader, bool extendedYears, DateTimeFields& fields) {
  const char sign = reader.peek();
  if (extendedYears && (sign == '+' || sign == '-')) {
    reader.accept(sign);
    std::int64_t year = 0;
    if (!reader.digits(6, year) || (sign == '-' && year == 0)) return false;
    fields.year = sign == '-' ? -year : year;
  } else if (!reader.digits(4, fields.year)) {
    return false;
  }
  // The month must be read and range-checked before the day, because daysInMonth indexes its table
  // with it.
  return reader.accept('-') && reader.number(2, 1, 12, fields.month) && reader.accept('-') &&
         reader.number(2, 1, daysInMonth(fields.year, fields.month), fields.day);
}

// "HH:MM", "HH:MM:SS" or "HH:MM:SS.fraction"; with `requireSeconds` the seconds must be there.
bool readTime(Reader& reader, bool requireSeconds, DateTimeFields& fields) {
  if (!reader.number(2, 0, 23, fields.hour) || !reader.accept(':') || !reader.number(2, 0, 59, fields.minute)) {
    return false;
  }
  if (!reader.accept(':')) return !requireSeconds;
  if (!reader.number(2, 0, 59, fields.second)) return false;
  if (reader.accept('.')) return reader.fraction(fields.millisecond);
  return true;
}

// "Z", "±HH:MM" or "±HHMM", as minutes east of UTC.
bool readOffset(Reader& reader, std::int64_t& minutes) {
  if (reader.accept('Z')) {
    minutes = 0;
    return true;
  }
  const char sign = reader.peek();
  if (sign != '+' && sign != '-') return false;
  reader.accept(sign);
  int hours = 0;
  int mins = 0;
  if (!reader.number(2, 0, 23, hours)) return false;
  // The colon is optional, so the result is ignored. "+2:00" still fails, since the hours need two
  // digits.
  reader.accept(':');
  if (!reader.number(2, 0, 59, mins)) return false;
  minutes = (sign == '-' ? -1 : 1) * (hours * 60 + mins);
  return true;
}

std::int64_t toEpochMilliseconds(const DateTimeFields& fields) {
  return daysFromCivil(fields.year, fields.month, fields.day) * kMillisecondsPerDay +
         ((fields.hour * 60LL + fields.minute) * 60 + fields.second) * 1000 + fields.millisecond;
}

}  // namespace

std::optional<Instant> parseInstant(std::string_view text) {
  Reader reader(text);
  DateTimeFields fields;
  if (!readDate(reader, true, fields)) return std::nullopt;
  std::int64_t offsetMinutes = 0;
  if (!reader.atEnd()) {
    if (!reader.accept('T') || !readTime(reader, false, fields)) return std::nullopt;
    if (!reader.atEnd() && !readOffset(reader, offsetMinutes)) return std::nullopt;
    if (!reader.atEnd()) return std::nullopt;
  }
  // Local time east of UTC is ahead, so the offset is subtracted: 10:00+02:00 has offsetMinutes
  // 120 and becomes 08:00 UTC. The range check comes after this because the offset can carry an
  // instant over the limit.
  const std::int64_t milliseconds = toEpochMilliseconds(fields) - offsetMinutes * 60'000;
  if (std::llabs(milliseconds) > kMaxEpochMilliseconds) return std::nullopt;
  return Instant(std::chrono::milliseconds(milliseconds));
}

std::optional<Instant> instantFromEpochMilliseconds(double milliseconds) {
  // Must come before the cast, which is undefined for NaN, infinity and numbers too large for 64
  // bits. The limit lies below 2^53, so its double is exact.
  if (!std::isfinite(milliseconds) || std::fabs(milliseconds) > static_cast<double>(kMaxEpochMilliseconds)) {
    return std::nullopt;
  }
  return Instant(std::chrono::milliseconds(static_cast<std::int64_t>(std::trunc(milliseconds))));
}

std::string formatInstant(Instant instant) {
  const std::int64_t milliseconds = instant.time_since_epoch().count();
  std::int64_t days = milliseconds / kMillisecondsPerDay;
  std::int64_t inDay = milliseconds % kMillisecondsPerDay;
  // Division truncates toward zero, so times before the epoch need a step back: -1 gives day 0 and
  // inDay -1, corrected to day -1 and 86,399,999, which is 1969-12-31T23:59:59.999.
  if (inDay < 0) {
    inDay += kMillisecondsPerDay;
    --days;
  }
  const CivilDate date = civilFromDays(days);
  char year[32];
  if (date.year >= 0 && date.year <= 9999) {
    std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(date.year));
  } else {
    // The sign is written apart from the digits, so year -1 becomes "-000001" and 10000 becomes
    // "+010000", the form that readDate takes back.
    std::snprintf(year, sizeof year, "%c%06lld", date.year < 0 ? '-' : '+', std::llabs(date.year));
  }
  char text[80];
  std::snprintf(text, sizeof text, "%s-%02d-%02dT%02lld:%02lld:%02lld.%03lldZ", year, date.month, date.day,
                static_cast<long long>(inDay / 3'600'000), static_cast<long long>(inDay / 60'000 % 60),
                static_cast<long long>(inDay / 1000 % 60), static_cast<long long>(inDay % 1000));
  return text;
}

// Needs no range check, because every four-digit year lies well within kMaxEpochMilliseconds.
bool isUtcDateTimeText(std::string_view text) {
  Reader reader(text);
  DateTimeFields fields;
  return readDate(reader, false, fields) && reader.accept('T') && readTime(reader, true, fields) &&
         reader.accept('Z') && reader.atEnd();
}

}  // namespace cairnfield::records
