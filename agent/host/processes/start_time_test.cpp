/*
 * Checks the start-time calculations on fixed texts and the liveness check on real processes. The
 * table tests pass in the current time and tick rate or need neither, so their results do not
 * depend on the machine. The last test reads its own process from /proc, then forks a child and
 * follows it from its exit through reaping, which needs a system with a Linux-style /proc.
 */
#include "agent/host/processes/start_time.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>

namespace cairnfield::processes {
namespace {

using namespace std::chrono_literals;

// A /proc/<pid>/stat line with the given command name, state and start time in ticks.
std::string statLine(const std::string& name, const std::string& state, const std::string& startTicks) {
  // Eighteen numbers stand between the state and the start ticks, which puts the ticks at field
  // 22, where the parser looks for them.
  return "4321 (" + name + ") " + state + " 1 4321 4321 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 " + startTicks +
         " 2654208 180 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
}

double nowMilliseconds() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(StartTimeTest, ComputesTheStartFromStatAndUptime) {
  // A fixed current time makes the expected values whole milliseconds that a double holds exactly,
  // so the table can compare for equality.
  constexpr double kNow = 1'800'000'000'000.0;
  struct Case {
    std::string stat;
    std::string uptime;
    long ticks;
    std::optional<double> expected;
  };
  // At 1000 ticks per second the same 50000 ticks are only 50 s after boot, so the process is
  // 950.5 s old. The refused texts cover too few fields, no parenthesis, a start time that is only
  // partly a number, and an uptime that is empty or not numeric.
  const Case cases[] = {
      // 1000.5 s up, started 500 s after boot: 500.5 s ago.
      {statLine("node", "S", "50000"), "1000.50 3900.12\n", 100, kNow - 500500},
      {statLine("node", "R", "50000"), "1000.50 3900.12\n", 1000, kNow - 950500},
      // The command name may hold blanks and parentheses.
      {statLine("a) (b c) S 9", "S", "100"), "2.00 1.00", 100, kNow - 1000},
      // Ended processes that only await their parent have no start time.
      {statLine("sh", "Z", "50000"), "1000.50 3900.12", 100, std::nullopt},
      {statLine("sh", "X", "50000"), "1000.50 3900.12", 100, std::nullopt},
      {"4321 (sh) S 1 2 3", "1000.50 3900.12", 100, std::nullopt},
      {"no parenthesis here", "1000.50", 100, std::nullopt},
      {statLine("sh", "S", "12x"), "1000.50", 100, std::nullopt},
      {statLine("sh", "S", "50000"), "", 100, std::nullopt},
      {statLine("sh", "S", "50000"), "up", 100, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stat);
    EXPECT_EQ(startTimeFromProcStat(c.stat, c.uptime, c.ticks, kNow), c.expected);
  }
}

TEST(StartTimeTest, ParsesElapsedColumnsOfPs) {
  // The refused forms are days without hours, one part, four parts, a part that is not a number
  // and an empty part. Blanks and a line end around the column are accepted.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"05:07", 307000},
      {"  01:05:07\n", 3907000},
      {"2-01:05:07", 2 * 86400000.0 + 3907000},
      {"00:00", 0},
      {"2-05:07", std::nullopt},
      {"7", std::nullopt},
      {"1:2:3:4", std::nullopt},
      {"a:07", std::nullopt},
      {"05:", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseElapsedColumn(text), expected);
  }
}

TEST(StartTimeTest, ParsesWmiCreationDates) {
  // 2024-01-31T13:30:05.123456Z
  constexpr double kUtc = 1706707805123.456;
  // The first three dates name the same instant with different offsets, which fixes the sign rule:
  // a positive offset is subtracted and a negative one added.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"20240131143005.123456+060", kUtc},         {"20240131083005.123456-300", kUtc},
      {"20240131133005.123456+000", kUtc},         {"20240231133005.123456+000", std::nullopt},  // no 31 February
      {"20240131133005+000", std::nullopt},        {"20240131133005.123456 060", std::nullopt},
      {"2024013113300x.123456+000", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto parsed = parseWmiDate(text);
    // Stops the test on a mismatch, so the dereference below is reached only when both values are
    // present.
    ASSERT_EQ(parsed.has_value(), expected.has_value());
    if (expected) {
      // Near this size neighbouring doubles lie about 0.0002 ms apart, so the fraction cannot be
      // compared exactly.
      EXPECT_NEAR(*parsed, *expected, 0.01);
    }
  }
}

TEST(StartTimeTest, SameIncarnationAllowsTwoSecondsEitherWay) {
  EXPECT_TRUE(sameIncarnation(10000, 10000));
  // A difference of exactly 2000 ms still matches in both directions; half a millisecond more does
  // not.
  EXPECT_TRUE(sameIncarnation(10000, 12000));
  EXPECT_TRUE(sameIncarnation(12000, 10000));
  EXPECT_FALSE(sameIncarnation(10000, 12000.5));
  EXPECT_FALSE(sameIncarnation(17000, 10000));
  EXPECT_FALSE(sameIncarnation(std::nullopt, 10000));
}

TEST(StartTimeTest, RecognisesRunningProcessesAndNothingElse) {
  const auto start = readStartTime(static_cast<int>(::getpid()));
  ASSERT_TRUE(start);
  EXPECT_LE(*start, nowMilliseconds());
  // Assumes that the test program has been running for less than an hour.
  EXPECT_GT(*start, nowMilliseconds() - 3600 * 1000.0);
  std::this_thread::sleep_for(30ms);
  // A second reading differs by the clock resolution only.
  EXPECT_NEAR(*readStartTime(static_cast<int>(::getpid())), *start, 50);

  const int self = static_cast<int>(::getpid());
  EXPECT_TRUE(isAlive({self, *start}));
  // Stays 100 ms inside the tolerance, because isAlive measures the start afresh and may differ
  // slightly from the first reading.
  EXPECT_TRUE(isAlive({self, *start + 1900}));
  // The same pid with a start time far apart is another process.
  EXPECT_FALSE(isAlive({self, *start - 5000}));
  EXPECT_FALSE(isAlive({self, *start + 60000}));

  // An ended child is not alive, neither before its parent reaps it nor after.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child at once, without running the exit handlers or flushing the output buffers
  // it copied from the test program.
  if (child == 0) ::_exit(0);
  // The child may take a moment to end, so the loop polls; the deadline keeps a child that does
  // not end from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (readStartTime(child) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  // The child has not been reaped yet, so its stat can still be read and the empty result comes
  // from its state.
  EXPECT_EQ(readStartTime(child), std::nullopt);
  EXPECT_FALSE(isAlive({child, *start}));
  // Reaping removes the child's /proc entry, so the next reading is empty because there is no
  // file, a different path from the one above.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(readStartTime(child), std::nullopt);
  EXPECT_EQ(readStartTime(0), std::nullopt);
  EXPECT_EQ(readStartTime(-1), std::nullopt);
}

}  // namespace
}  // namespace cairnfield::processes
