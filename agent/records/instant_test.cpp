/*
 * Pins down what the instant functions accept, reject and write. Tables of literal cases cover
 * text, numeric input and the strict UTC form, and a day-by-day walk checks that formatInstant and
 * parseInstant undo each other. The text and number tables compare formatted output, so a fault in
 * formatInstant can show up there as a failure of the reading side.
 */
#include "agent/records/instant.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace cairnfield::records {
namespace {

// Views are enough here, because the cases point at string literals that live as long as the
// program.
struct TextCase {
  std::string_view text;
  std::optional<std::string_view> formatted;  // nothing: the text is rejected
};

TEST(Instant, ParsesIsoTextAndWritesItBackAsUtcWithMilliseconds) {
  // Offsets are subtracted: "01:00:00-0130" is -90 minutes and gives 02:30, and
  // "2024-03-01T00:00:00+00:01" steps back over midnight into the leap day. The 1969 case with
  // ".9999" shows that extra digits are cut, not rounded, since rounding would reach the epoch
  // itself.
  const TextCase cases[] = {
      {"2024-02-29T12:34:56.789Z", "2024-02-29T12:34:56.789Z"},
      {"2024-02-29", "2024-02-29T00:00:00.000Z"},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000Z"},
      {"2024-01-01T10:00", "2024-01-01T10:00:00.000Z"},
      {"2024-01-01T10:00:30", "2024-01-01T10:00:30.000Z"},
      {"2024-01-01T10:00:00+02:00", "2024-01-01T08:00:00.000Z"},
      {"2024-01-01T01:00:00-0130", "2024-01-01T02:30:00.000Z"},
      {"2024-01-01T00:30Z", "2024-01-01T00:30:00.000Z"},
      {"2024-03-01T00:00:00+00:01", "2024-02-29T23:59:00.000Z"},
      {"2024-01-01T00:00:00.1Z", "2024-01-01T00:00:00.100Z"},
      {"2024-01-01T00:00:00.123456789Z", "2024-01-01T00:00:00.123Z"},
      {"1969-12-31T23:59:59.9999Z", "1969-12-31T23:59:59.999Z"},
      {"0000-01-01T00:00:00.000Z", "0000-01-01T00:00:00.000Z"},
      {"+010000-01-01T00:00:00.000Z", "+010000-01-01T00:00:00.000Z"},
      {"-000001-12-31T23:59:59.999Z", "-000001-12-31T23:59:59.999Z"},
      {"+275760-09-13T00:00:00.000Z", "+275760-09-13T00:00:00.000Z"},
      {"-271821-04-20T00:00:00.000Z", "-271821-04-20T00:00:00.000Z"},
      // Out of range by one millisecond.
      {"+275760-09-13T00:00:00.001Z", std::nullopt},
      {"-271821-04-19T23:59:59.999Z", std::nullopt},
      // Not in the calendar.
      {"2023-02-29", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"2024-01-00", std::nullopt},
      {"2024-01-01T24:00", std::nullopt},
      {"2024-01-01T10:60", std::nullopt},
      {"2024-01-01T10:00:60Z", std::nullopt},
      {"2024-01-01T10:00:00+24:00", std::nullopt},
      // Other forms.
      {"", std::nullopt},
      {"-000000-01-01", std::nullopt},
      {"2024-1-01", std::nullopt},
      {"24-01-01", std::nullopt},
      {"2024-01-01 10:00:00Z", std::nullopt},
      {"2024-01-01T10Z", std::nullopt},
      {"2024-01-01Z", std::nullopt},
      {"2024-01-01T10:00:00.Z", std::nullopt},
      {"2024-01-01T10:00:00+2:00", std::nullopt},
      {"2024-01-01T10:00:00+02:0", std::nullopt},
      {"2024-01-01T10:00:00Z ", std::nullopt},
      {"2024-01-01T10:00:00z", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const TextCase& c : cases) {
    const auto instant = parseInstant(c.text);
    // Stops the test on a mismatch, so below this line a present instant also means a present
    // expected text and both may be dereferenced.
    ASSERT_EQ(instant.has_value(), c.formatted.has_value()) << c.text;
    if (instant) {
      EXPECT_EQ(formatInstant(*instant), *c.formatted) << c.text;
    }
  }
}

// The -0.5 case tells truncation from rounding down: truncation gives 0, the epoch, where rounding
// down would give -1 and a time in 1969. 8.64e15 + 1 lies below 2^53, so the double holds it
// exactly and the case really is one millisecond past the limit.
TEST(Instant, ReadsEpochMillisecondsTruncatingTowardZero) {
  const struct {
    double milliseconds;
    std::optional<std::string_view> formatted;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1'700'000'000'123, "2023-11-14T22:13:20.123Z"},
      {1.9, "1970-01-01T00:00:00.001Z"},
      {-1.9, "1969-12-31T23:59:59.999Z"},
      {-0.5, "1970-01-01T00:00:00.000Z"},
      {8.64e15, "+275760-09-13T00:00:00.000Z"},
      {-8.64e15, "-271821-04-20T00:00:00.000Z"},
      {8.64e15 + 1, std::nullopt},
      {1e300, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {std::nan(""), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto instant = instantFromEpochMilliseconds(c.milliseconds);
    ASSERT_EQ(instant.has_value(), c.formatted.has_value()) << c.milliseconds;
    if (instant) {
      EXPECT_EQ(formatInstant(*instant), *c.formatted) << c.milliseconds;
    }
  }
}

TEST(Instant, FormatsEveryDayOfLongSpansAsTextThatParsesBackToTheSameInstant) {
  // Walks day by day (plus an odd offset) across leap-year and century boundaries on both
  // sides of the epoch, and far out where years take six digits.
  using std::chrono::days;
  using std::chrono::milliseconds;
  // Each start covers 3,000 days, a little over eight years, so each span contains leap days. Day
  // -1,000 walks across the epoch, 10,900 begins in late 1999 and passes 2000-02-29, and -800,000
  // lies near year -221, where the text carries a sign and six digits.
  for (const std::int64_t startDay : {-800'000LL, -1'000LL, 10'900LL, 2'900'000LL}) {
    for (std::int64_t day = startDay; day < startDay + 3'000; ++day) {
      // 45,296,789 milliseconds are 12:34:56.789, so hours, minutes, seconds and milliseconds all
      // differ and a mix-up between them would show. On negative days it also exercises the step
      // back to the previous day in formatInstant.
      const Instant instant = Instant(days(day)) + milliseconds(45'296'789);
      const std::string text = formatInstant(instant);
      const auto parsed = parseInstant(text);
      // Has to be an assertion that stops the test, because the next line dereferences the result.
      ASSERT_TRUE(parsed.has_value()) << text;
      ASSERT_EQ(*parsed, instant) << text;
    }
  }
}

// Some rejected texts are fine for parseInstant, such as a bare date, a time without seconds, or
// "+00:00", which names the same instant as "Z". The case ending in a newline checks that nothing
// may follow the "Z".
TEST(Instant, StrictUtcDateTimeTextAcceptsOnlyZuluFormWithRealDays) {
  const struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"2024-02-29T00:00:00Z", true},           {"2024-06-30T23:59:59.1Z", true},
      {"2024-06-30T23:59:59.123456789Z", true}, {"0000-01-01T00:00:00Z", true},
      {"2023-02-29T00:00:00Z", false},          {"2100-02-29T00:00:00Z", false},
      {"2024-01-01T00:00:00+02:00", false},     {"2024-01-01T00:00:00+00:00", false},
      {"2024-01-01T00:00:00", false},           {"2024-01-01T00:00Z", false},
      {"2024-01-01T00:00:00.Z", false},         {"2024-01-01T00:00:00z", false},
      {"2024-01-01T24:00:00Z", false},          {"2024-01-01", false},
      {"+010000-01-01T00:00:00Z", false},       {"2024-01-01T00:00:00Z\n", false},
  };
  // An expectation rather than an assertion, so one run reports each failing text.
  for (const auto& c : cases) EXPECT_EQ(isUtcDateTimeText(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace cairnfield::records
