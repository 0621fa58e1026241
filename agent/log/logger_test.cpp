/*
 * Exercises the value and error formatting directly, then drives loggers through a real Console
 * whose sink appends each written text to a vector. Logging tests first build a console in the
 * fixture, then create loggers on it and compare the recorded texts. Printed messages reach the
 * vector at once, while held repeats appear either when a different message arrives or when the
 * test runs the event loop. Expected counts therefore depend on the order of log calls and loop
 * runs.
 */
#include "agent/log/logger.hpp"

#include "agent/log/console.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <limits>
#include <stdexcept>

namespace cairnfield::log {
namespace {

using namespace std::chrono_literals;

// ---- Values --------------------------------------------------------------------------------

TEST(FormatValueTest, WritesEachKindOfValue) {
  const char* text = "c-string";
  const char* none = nullptr;
  std::string_view view = "view";
  EXPECT_EQ(formatValue(std::string("text")), "text");
  EXPECT_EQ(formatValue(view), "view");
  EXPECT_EQ(formatValue(text), "c-string");
  // The null check in formatValue has to come before a std::string is built, because constructing
  // one from a null pointer is undefined.
  EXPECT_EQ(formatValue(none), "null");
  // A literal is deduced as char[8], not const char*, so this takes the string_view branch instead
  // of the pointer branch tested above.
  EXPECT_EQ(formatValue("literal"), "literal");
  EXPECT_EQ(formatValue('x'), "x");
  EXPECT_EQ(formatValue(true), "true");
  EXPECT_EQ(formatValue(false), "false");
  EXPECT_EQ(formatValue(-42), "-42");
  EXPECT_EQ(formatValue(std::numeric_limits<unsigned long long>::max()), "18446744073709551615");
  // 2.5 is exact in binary, so widening the float to double adds no stray digits.
  EXPECT_EQ(formatValue(2.5f), "2.5");
  EXPECT_EQ(formatValue(1e21), "1e+21");
  EXPECT_EQ(formatValue(std::filesystem::path("/srv/app")), "/srv/app");
  EXPECT_EQ(formatValue(Json::parse(R"({"b":[1,2.5,null],"a":"x y"})")), R"({"b":[1,2.5,null],"a":"x y"})");
  EXPECT_EQ(formatValue(Json("plain text")), "plain text");
  // A top-level JSON string skips serialization and keeps its invalid byte; inside the array
  // below, the same byte is serialized and becomes U+FFFD (ef bf bd).
  EXPECT_EQ(formatValue(Json(std::string("bad \xff byte"))), "bad \xff byte");
  EXPECT_EQ(formatValue(Json::array({std::string("bad \xff")})), "[\"bad \xef\xbf\xbd\"]");
  EXPECT_EQ(formatValue(std::runtime_error("boom")), "boom\n");
}

// ---- Error text ----------------------------------------------------------------------------

struct NotAStandardError {};

// An error that can carry a cause but was made outside a handler, so it holds none.
struct CauselessError : std::runtime_error, std::nested_exception {
  CauselessError() : std::runtime_error("no cause") {}
};

// Builds the chain from the inside out: throw_with_nested captures the exception being handled, so
// each call must stand inside a catch block. The returned pointer holds "deploy failed", whose
// causes are "fetch failed" and then "connection refused".
std::exception_ptr chainOfThree() {
  try {
    try {
      try {
        throw std::runtime_error("connection refused");
      } catch (...) {
        std::throw_with_nested(std::runtime_error("fetch failed"));
      }
    } catch (...) {
      std::throw_with_nested(std::logic_error("deploy failed"));
    }
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(ErrorTextTest, MessageLineBreakAndCauseChain) {
  EXPECT_EQ(errorText(std::runtime_error("boom")), "boom\n");
  // The indent is two blanks per depth, so the first cause gets 2 and the second 4. Each message
  // ends its own line before the two line breaks that introduce its cause.
  EXPECT_EQ(errorText(chainOfThree()),
            "deploy failed\n"
            "\n\n  [cause]: fetch failed\n"
            "\n\n    [cause]: connection refused\n");
  EXPECT_EQ(errorText(std::runtime_error("inner"), 2), "    [cause]: inner\n");
  // Calling rethrow_nested on an empty nested_exception ends the process through std::terminate,
  // so the stored pointer has to be checked before it is followed.
  EXPECT_EQ(errorText(CauselessError()), "no cause\n");
}

TEST(ErrorTextTest, NonStandardErrorsAreUnknown) {
  EXPECT_EQ(errorText(std::make_exception_ptr(NotAStandardError{})), "Unknown Error\n");
  EXPECT_EQ(errorText(std::exception_ptr()), "null");
  std::exception_ptr withUnknownCause;
  try {
    try {
      throw 42;
    } catch (...) {
      // The cause here is a plain int, which shows that the fallback text also applies below the
      // top of a chain.
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (...) {
    withUnknownCause = std::current_exception();
  }
  EXPECT_EQ(errorText(withUnknownCause), "outer\n\n\n  [cause]: Unknown Error\n");
}

// ---- Logging through a console -------------------------------------------------------------

// Records the lines a console writes; the time of day can be moved on by the test.
class RecordingSink : public ConsoleSink {
 public:
  // Keeps references, so the vector and the time text must outlive the console that owns this
  // sink.
  RecordingSink(std::vector<std::string>& lines, std::string& time, int width)
      : lines_(lines), time_(time), width_(width) {}
  // One entry is one write, not one line of text: a message with line breaks inside still counts
  // once in lines_.size().
  void write(Stream, std::string_view text) override { lines_.emplace_back(text); }
  int width() override { return width_; }
  std::string timeOfDay() override { return time_; }

 private:
  std::vector<std::string>& lines_;
  std::string& time_;
  int width_;
};

class LoggerTest : public ::testing::Test {
 protected:
  // A console in the plain style, so that every message is one predictable line.
  Console& plainConsole() { return console(plain()); }

  // Calling this again destroys the previous console, and loggers made from it must not be used
  // afterwards.
  Console& console(ConsoleStyle style, int width = 0) {
    console_.emplace(loop_, style, std::make_unique<RecordingSink>(lines_, time_, width));
    return *console_;
  }

  static ConsoleStyle plain() {
    ConsoleStyle style;
    style.plain = true;
    return style;
  }

  // Runs the loop long enough for a held repeat to be summed up.
  void waitOutRepeatWindow() {
    // An io_context that ran out of work stays stopped, and run_for would return at once without
    // this restart.
    loop_.restart();
    loop_.run_for(1100ms);
  }

  boost::asio::io_context loop_;
  std::vector<std::string> lines_;
  std::string time_ = "10:00:00 AM";
  // Declared last and so destroyed first, while the loop, lines and time it refers to still exist.
  std::optional<Console> console_;
};

TEST_F(LoggerTest, JoinsMessageAndValuesWithSingleBlanks) {
  Logger logger = createLogger(plainConsole(), "cairnfield");
  logger.info("assigned", 3, "projects:", Json::array({"blog", "shop"}), true, 0.5);
  logger.success("");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], "[info] [cairnfield] assigned 3 projects: [\"blog\",\"shop\"] true 0.5\n");
  EXPECT_EQ(lines_[1], "[success] [cairnfield] \n");
  EXPECT_EQ(logger.tag(), "cairnfield");
}

TEST_F(LoggerTest, SeventhAndTenthRepeatsAreHeldAndSummedUp) {
  Console& plain = plainConsole();
  Logger seven = createLogger(plain, "seven");
  Logger ten = createLogger(plain, "ten");
  for (int i = 0; i < 7; ++i) seven.info("hello");
  for (int i = 0; i < 10; ++i) ten.info("hello", 1);
  // Each logger prints the first message and five repeats, 6 + 6 = 12, leaving one message held
  // for "seven" and four for "ten".
  ASSERT_EQ(lines_.size(), 12u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(lines_[i], "[info] [seven] hello\n");
    EXPECT_EQ(lines_[6 + i], "[info] [ten] hello 1\n");
  }

  waitOutRepeatWindow();
  ASSERT_EQ(lines_.size(), 14u);
  EXPECT_EQ(lines_[12], "[info] [seven] hello\n");  // one held back: printed again as it was
  EXPECT_EQ(lines_[13], "[info] [ten] hello 1 (repeated 4 times)\n");

  // A second after the last one the same message is no repeat: a new run of five repeats starts.
  for (int i = 0; i < 6; ++i) seven.info("hello");
  EXPECT_EQ(lines_.size(), 20u);
  seven.info("hello");
  // The 14 earlier lines plus six printed ones make 20; the seventh message is held and the loop
  // has not run since.
  EXPECT_EQ(lines_.size(), 20u);
}

TEST_F(LoggerTest, ADifferentMessageSumsUpHeldRepeatsFirst) {
  Logger logger = createLogger(plainConsole(), "cairnfield");
  for (int i = 0; i < 8; ++i) logger.warn("disk full", std::runtime_error("ENOSPC"));
  logger.warn("disk full", std::runtime_error("EIO"));
  ASSERT_EQ(lines_.size(), 8u);
  // Six messages were printed and two held, so the summary lands at index 6, ahead of the new
  // message. The error text brings its own line break, which is why the count starts on a fresh
  // line.
  EXPECT_EQ(lines_[6], "[warn] [cairnfield] disk full ENOSPC\n (repeated 2 times)\n");
  EXPECT_EQ(lines_[7], "[warn] [cairnfield] disk full EIO\n\n");
  // The summed-up repeats are not summed up a second time when the window passes.
  loop_.poll();
  EXPECT_EQ(lines_.size(), 8u);
}

TEST_F(LoggerTest, KindTagAndEveryValueMakeTheMessage) {
  Logger logger = createLogger(plainConsole(), "cairnfield");
  for (int i = 0; i < 4; ++i) {
    logger.info("x");
    logger.success("x");
  }
  // Both calls print the same line, yet they differ as messages because the texts are compared
  // separately, not after joining.
  for (int i = 0; i < 4; ++i) {
    logger.info("a b");
    logger.info("a", "b");
  }
  for (int i = 0; i < 8; ++i) logger.info("n", i % 2);
  // Three groups of eight messages, each different from the one just before it, so all 24 are
  // printed.
  EXPECT_EQ(lines_.size(), 24u);
}

TEST_F(LoggerTest, CopiesShareRepeatStateLoggersOfTheSameTagDoNot) {
  Console& plain = plainConsole();
  Logger main = createLogger(plain, "cli");
  Logger copy = main;
  Logger other = createLogger(plain, "cli");
  for (int i = 0; i < 3; ++i) {
    main.info("same");
    copy.info("same");
  }
  other.info("same");  // its own first message
  copy.info("same");   // the sixth repeat on the shared state
  // Six messages through the two handles use up the shared allowance, and the other logger adds
  // one. The last copy.info is held, because the other logger's message does not end the shared
  // run.
  ASSERT_EQ(lines_.size(), 7u);
  waitOutRepeatWindow();
  ASSERT_EQ(lines_.size(), 8u);
  EXPECT_EQ(lines_[7], "[info] [cli] same\n");
}

TEST_F(LoggerTest, SummaryRepeatsTheLastPrintedFormWithItsTime) {
  ConsoleStyle rich;
  rich.plain = false;
  rich.colors = false;
  Logger logger = createLogger(console(rich, 79), "cairnfield");
  for (int i = 0; i < 6; ++i) logger.info("tick");
  // The clock moves before the held repeats are logged, so the summary's 10:00:00 can only come
  // from the last printed line, while "done" shows the new time.
  time_ = "10:00:01 AM";
  for (int i = 0; i < 3; ++i) logger.info("tick");
  logger.success("done");
  ASSERT_EQ(lines_.size(), 8u);
  EXPECT_EQ(lines_[5], "[cairnfield 10:00:00 AM] \u2139 tick\n");
  EXPECT_EQ(lines_[6], "[cairnfield 10:00:00 AM] \u2139 tick (repeated 3 times)\n");
  EXPECT_EQ(lines_[7], "[cairnfield 10:00:01 AM] \u2714 done\n");
}

TEST_F(LoggerTest, MessagesBelowTheLevelLeaveTheRepeatStateAlone) {
  Logger logger = createLogger(plainConsole(), "cairnfield");
  for (int i = 0; i < 6; ++i) {
    logger.info("poll");
    logger.debug("poll");
  }
  logger.info("poll");
  // The debug calls return before reaching the repeat state, so the seventh "poll" is held. If
  // they counted, every info would follow a different message and seven lines would appear.
  EXPECT_EQ(lines_.size(), 6u);
}

}  // namespace
}  // namespace cairnfield::log
