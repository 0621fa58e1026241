/*
 * Checks the console from the choice of style down to the bytes on a file descriptor. The style
 * tests pass made-up environments to ConsoleStyle::fromValues, apart from one that reads the real
 * process. The layout tests log through a real Logger and Console into a sink that records writes
 * and has a fixed width and clock, so whole output strings can be compared. The last tests use a
 * sink that throws, and then the process's own sink with standard output or standard error pointed
 * at a pipe.
 */
#include "agent/log/console.hpp"

#include "tests/support/scoped_env.hpp"

#include "agent/base/unique_fd.hpp"
#include "agent/log/display_width.hpp"
#include "agent/log/logger.hpp"
#include "agent/platform/platform.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace cairnfield::log {
namespace {

using Env = std::map<std::string, std::string>;

struct Written {
  Stream stream;
  std::string text;
};

// Records every write; the terminal width and the time of day are fixed.
class CapturingSink : public ConsoleSink {
 public:
  // Holds the vector by reference because the console owns and destroys the sink; the recorded
  // writes have to outlive both.
  CapturingSink(std::vector<Written>& writes, int width) : writes_(writes), width_(width) {}
  void write(Stream stream, std::string_view text) override { writes_.push_back({stream, std::string(text)}); }
  int width() override { return width_; }
  std::string timeOfDay() override { return "10:42:07 AM"; }

 private:
  std::vector<Written>& writes_;
  int width_;
};

// The level stays at the default 3, so a test that expects debug messages must raise it.
ConsoleStyle richStyle(bool colors = false, bool unicode = true) {
  ConsoleStyle style;
  style.plain = false;
  style.colors = colors;
  style.unicode = unicode;
  return style;
}

ConsoleStyle plainStyle() {
  ConsoleStyle style;
  style.plain = true;
  return style;
}

// The writes that the action makes on the main logger of a console with this style and width.
template <class Action>
std::vector<Written> capture(ConsoleStyle style, int width, Action action) {
  // The loop and the vector are declared before the console and so are destroyed after it, as the
  // references to them require. Nothing here runs the loop, so timers of the logger do not fire
  // during a capture.
  boost::asio::io_context loop;
  std::vector<Written> writes;
  Console console(loop, style, std::make_unique<CapturingSink>(writes, width));
  action(createLogger(console, "cairnfield"));
  return writes;
}

// Joins the writes of both streams in the order they were made; tests that care about the stream
// use capture instead.
template <class Action>
std::string captureText(ConsoleStyle style, int width, Action action) {
  std::string text;
  for (const Written& w : capture(style, width, action)) text += w.text;
  return text;
}

std::string infoLine(ConsoleStyle style, int width, std::string_view message) {
  return captureText(style, width, [&](const Logger& logger) { logger.info(message); });
}

// ---- Style choice --------------------------------------------------------------------------

TEST(ConsoleStyleTest, PlainStyleForCiSystemsAndTestRuns) {
  struct Case {
    Env env;
    bool plain;
  };
  // Two pairs are easy to misread. CI=false beside GITHUB_ACTIONS=true is plain, because a CI
  // value of "false" does not stop the search through the table. bamboo_planKey counts while
  // BAMBOO_PLANKEY does not, because names on Linux are compared exactly.
  const Case cases[] = {
      {{}, false},
      {{{"CI", "true"}}, true},
      {{{"CI", "1"}}, true},
      {{{"CI", "false"}}, false},
      {{{"CI", ""}}, false},
      {{{"CI", "false"}, {"GITHUB_ACTIONS", "true"}}, true},
      {{{"JENKINS_URL", "http://127.0.0.1:8080/"}}, true},
      {{{"FIREBASE_APP_HOSTING", "1"}}, true},
      {{{"JENKINS_URL", ""}}, false},
      {{{"VERCEL", "1"}}, false},
      // The first variable with a value decides: a hosting platform listed before a CI system
      // hides it, a CI system listed before a hosting platform wins.
      {{{"NETLIFY_LOCAL", "true"}, {"TRAVIS", "true"}}, false},
      {{{"NETLIFY_LOCAL", ""}, {"TRAVIS", "true"}}, true},
      {{{"TRAVIS", "true"}, {"VERCEL", "1"}}, true},
      {{{"bamboo_planKey", "PLAN"}}, true},
      {{{"BAMBOO_PLANKEY", "PLAN"}}, false},
      {{{"NODE_ENV", "test"}}, true},
      {{{"NODE_ENV", "production"}}, false},
      {{{"TEST", "1"}}, true},
      {{{"TEST", "false"}}, false},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& [name, value] : c.env) label += name + "=" + value + " ";
    ConsoleStyle style = ConsoleStyle::fromValues(c.env, {}, true, host::kLinux);
    EXPECT_EQ(style.plain, c.plain) << label;
    // Colours must be off in each plain case, since the plain style overrides the colour rules.
    if (style.plain) {
      EXPECT_FALSE(style.colors) << label;
    }
  }
}

TEST(ConsoleStyleTest, ColourRules) {
  struct Case {
    const char* label;
    Env env;
    std::vector<std::string> arguments;
    bool terminal;
    std::string_view platform;
    bool colors;
  };
  // Empty values tell presence from content: an empty FORCE_COLOR turns colours on and an empty
  // NO_COLOR turns them off. In the GITLAB_CI case neither "false" nor the empty value makes the
  // style plain, yet both variables are present, which is all the colour rule asks for.
  const Case cases[] = {
      {"terminal with TERM", {{"TERM", "xterm-256color"}}, {}, true, host::kLinux, true},
      {"terminal without TERM", {}, {}, true, host::kLinux, false},
      {"dumb terminal", {{"TERM", "dumb"}}, {}, true, host::kLinux, false},
      {"not a terminal", {{"TERM", "xterm"}}, {}, false, host::kLinux, false},
      {"FORCE_COLOR empty", {{"FORCE_COLOR", ""}}, {}, false, host::kLinux, true},
      {"--color", {}, {"--color"}, false, host::kLinux, true},
      {"NO_COLOR empty beats FORCE_COLOR",
       {{"NO_COLOR", ""}, {"FORCE_COLOR", "1"}, {"TERM", "xterm"}},
       {},
       true,
       host::kLinux,
       false},
      {"--no-color beats --color", {{"TERM", "xterm"}}, {"--color", "--no-color"}, true, host::kLinux, false},
      {"argument must match whole", {}, {"--colors"}, false, host::kLinux, false},
      {"windows without TERM", {}, {}, false, host::kWindows, true},
      {"windows dumb", {{"TERM", "dumb"}}, {}, false, host::kWindows, false},
      {"CI present with GITLAB_CI present", {{"CI", "false"}, {"GITLAB_CI", ""}}, {}, false, host::kLinux, true},
      {"CI alone", {{"CI", "false"}}, {}, false, host::kLinux, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConsoleStyle::fromValues(c.env, c.arguments, c.terminal, c.platform).colors, c.colors) << c.label;
  }
}

TEST(ConsoleStyleTest, UnicodeRules) {
  struct Case {
    Env env;
    std::string_view platform;
    bool unicode;
  };
  // The same TERM can give different answers: "xterm" keeps symbols on Darwin, where just "linux"
  // is refused, but not on Windows, where the terminal has to be one of the known ones.
  const Case cases[] = {
      {{}, host::kLinux, true},
      {{{"TERM", "linux"}}, host::kLinux, false},
      {{{"TERM", "linux"}}, host::kDarwin, false},
      {{{"TERM", "xterm"}}, host::kDarwin, true},
      {{}, host::kWindows, false},
      {{{"WT_SESSION", "6e1f"}}, host::kWindows, true},
      {{{"WT_SESSION", ""}}, host::kWindows, false},
      {{{"TERMINUS_SUBLIME", "1"}}, host::kWindows, true},
      {{{"ConEmuTask", "{cmd::Cmder}"}}, host::kWindows, true},
      {{{"CONEMUTASK", "{cmd::Cmder}"}}, host::kWindows, true},  // names ignore case on Windows
      {{{"TERM_PROGRAM", "vscode"}}, host::kWindows, true},
      {{{"TERM_PROGRAM", "Terminus-Sublime"}}, host::kWindows, true},
      {{{"TERM", "alacritty"}}, host::kWindows, true},
      {{{"TERM", "xterm"}}, host::kWindows, false},
      {{{"TERMINAL_EMULATOR", "JetBrains-JediTerm"}}, host::kWindows, true},
  };
  for (const Case& c : cases) {
    std::string label(c.platform);
    for (const auto& [name, value] : c.env) label += " " + name + "=" + value;
    EXPECT_EQ(ConsoleStyle::fromValues(c.env, {}, true, c.platform).unicode, c.unicode) << label;
  }
}

TEST(ConsoleStyleTest, LevelComesFromLogLevelExactly) {
  struct Case {
    // No value leaves LOG_LEVEL out of the environment, which is a different path from an empty
    // string: the first never reaches levelFromName, the second is an unknown name to it. Both end
    // at 3.
    std::optional<std::string> value;
    int level;
  };
  // The last four values show that names are neither trimmed nor folded to lower case, and that
  // digits are not read as a level.
  const Case cases[] = {
      {std::nullopt, 3},
      {"silent", kSilentLevel},
      {"fatal", 0},
      {"error", 0},
      {"warn", 1},
      {"log", 2},
      {"info", 3},
      {"success", 3},
      {"fail", 3},
      {"ready", 3},
      {"start", 3},
      {"box", 3},
      {"debug", 4},
      {"trace", 5},
      {"verbose", kVerboseLevel},
      {"DEBUG", 3},
      {"", 3},
      {" debug", 3},
      {"4", 3},
  };
  for (const Case& c : cases) {
    Env env;
    if (c.value) env["LOG_LEVEL"] = *c.value;
    EXPECT_EQ(ConsoleStyle::fromValues(env, {}, false, host::kLinux).level, c.level) << c.value.value_or("(unset)");
  }
}

TEST(ConsoleStyleTest, FromEnvironmentReadsThisProcess) {
  // The variable is set just while the style is built; the guard leaves its scope before the
  // expectations run. The --no-color argument keeps the colour result false whether the tests run
  // on a terminal, under CI or with FORCE_COLOR set.
  const ConsoleStyle style = [] {
    const testing::ScopedEnv level("LOG_LEVEL", "warn");
    return ConsoleStyle::fromEnvironment({"--no-color"});
  }();
  EXPECT_EQ(style.level, 1);
  EXPECT_FALSE(style.colors);
}

// ---- Levels and streams --------------------------------------------------------------------

TEST(ConsoleTest, LevelDecidesWhichKindsPrint) {
  struct Case {
    std::optional<std::string> logLevel;
    std::string printed;  // first letters of the kinds that print, in the order logged
  };
  // "log" selects level 2, which lies between warnings and the info kinds, so two letters remain.
  // "DEBUG" is unknown and prints the same four kinds as no setting at all.
  const Case cases[] = {
      {std::nullopt, "ewis"}, {"debug", "ewisd"}, {"DEBUG", "ewis"},    {"silent", ""},
      {"error", "e"},         {"log", "ew"},      {"verbose", "ewisd"},
  };
  for (const Case& c : cases) {
    Env env;
    if (c.logLevel) env["LOG_LEVEL"] = *c.logLevel;
    ConsoleStyle style = ConsoleStyle::fromValues(env, {}, false, host::kLinux);
    std::vector<Written> writes = capture(style, 0, [](const Logger& logger) {
      logger.error("e");
      logger.warn("w");
      logger.info("i");
      logger.success("s");
      logger.debug("d");
    });
    std::string printed;
    for (const Written& w : writes) {
      for (char kind : std::string("ewisd")) {
        // Every message is a single letter at the end of its line, so a blank, the letter and a
        // line break identify it; markers such as " ERROR " cannot match. With one write per
        // message, printed also shows the order.
        if (w.text.find(std::string(" ") + kind + "\n") != std::string::npos) printed += kind;
      }
    }
    EXPECT_EQ(printed, c.printed) << c.logLevel.value_or("(unset)");
  }
}

TEST(ConsoleTest, ErrorsAndWarningsGoToStandardErrorTheRestToStandardOutput) {
  ConsoleStyle verbose = plainStyle();
  verbose.level = kVerboseLevel;
  for (ConsoleStyle style : {verbose, richStyle()}) {
    // Raised inside the loop as well, because the rich style starts at level 3 and would drop the
    // debug message that the count of five includes.
    style.level = kVerboseLevel;
    std::vector<Written> writes = capture(style, 120, [](const Logger& logger) {
      logger.error("e");
      logger.warn("w");
      logger.info("i");
      logger.success("s");
      logger.debug("d");
    });
    ASSERT_EQ(writes.size(), 5u);
    EXPECT_EQ(writes[0].stream, Stream::err);
    EXPECT_EQ(writes[1].stream, Stream::err);
    EXPECT_EQ(writes[2].stream, Stream::out);
    EXPECT_EQ(writes[3].stream, Stream::out);
    EXPECT_EQ(writes[4].stream, Stream::out);
  }
}

// ---- Rich style layout ---------------------------------------------------------------------

TEST(ConsoleTest, WithoutTerminalTheBracketedTagComesFirstWithoutTime) {
  // Width 0 means no terminal, so the time is left out although the sink has one to offer.
  EXPECT_EQ(infoLine(richStyle(), 0, "hello"), "[cairnfield] \u2139 hello\n");
}

TEST(ConsoleTest, MarkersAndTheirFallbacks) {
  // Debug lies above the default level, so the level is raised to get its marker printed too.
  ConsoleStyle style = richStyle();
  style.level = kVerboseLevel;
  auto all = [](const Logger& logger) {
    logger.info("m");
    logger.success("m");
    logger.debug("m");
  };
  EXPECT_EQ(captureText(style, 0, all), "[cairnfield] \u2139 m\n[cairnfield] \u2714 m\n[cairnfield] \u2699 m\n");
  style.unicode = false;
  EXPECT_EQ(captureText(style, 0, all), "[cairnfield] i m\n[cairnfield] \u221a m\n[cairnfield] D m\n");
}

TEST(ConsoleTest, WideTerminalEndsTagAndTimeTwoColumnsBeforeTheEdge) {
  // The marker, a blank and "hello" take 7 columns, the tag and time 22, and 120 - 7 - 22 - 2
  // leaves 89 blanks; the line without its line break is therefore 118 columns wide. In the
  // coloured case "web front ready" takes 15 columns once its marks are gone, so the head is 17
  // wide and 79 blanks remain.
  std::string line = infoLine(richStyle(), 120, "hello");
  EXPECT_EQ(line, "\u2139 hello" + std::string(89, ' ') + "cairnfield 10:42:07 AM\n");
  EXPECT_EQ(displayWidth(line.substr(0, line.size() - 1)), 118);

  // Colour codes take no columns.
  EXPECT_EQ(infoLine(richStyle(true), 120, "`web` _front_ ready"),
            "\x1b[36m\u2139\x1b[39m \x1b[36mweb\x1b[39m \x1b[4mfront\x1b[24m ready" + std::string(79, ' ') +
                "\x1b[90mcairnfield\x1b[39m \x1b[90m10:42:07 AM\x1b[39m\n");
}

TEST(ConsoleTest, NarrowOrFullTerminalBracketsTagAndTime) {
  // At 79 columns there would be room, 79 - 7 - 22 - 2 = 48, but the split layout begins at 80.
  EXPECT_EQ(infoLine(richStyle(), 79, "hello"), "[cairnfield 10:42:07 AM] \u2139 hello\n");

  // At 80 columns the head may take up to 80 - 22 (tail) - 2 - 1 columns and stay on the left.
  std::string fits(80 - 22 - 2 - 1 - 2, 'x');
  // The text is 53 characters, the head 55, and 80 - 55 - 22 - 2 leaves exactly one blank. One
  // more character brings the free space to 0, which already moves the tag to the front.
  EXPECT_EQ(infoLine(richStyle(), 80, fits), "\u2139 " + fits + " cairnfield 10:42:07 AM\n");
  std::string full = fits + "x";
  EXPECT_EQ(infoLine(richStyle(), 80, full), "[cairnfield 10:42:07 AM] \u2139 " + full + "\n");

  // Wide characters count two columns: 28 ideographs leave no free space at 80.
  std::string wide;
  // The head is 2 + 28 * 2 = 58 columns wide, so the free space is 80 - 58 - 22 - 2 = -2. Counted
  // as 28 single columns the message would have fitted.
  for (int i = 0; i < 28; ++i) wide += "\u65e5";
  EXPECT_EQ(infoLine(richStyle(), 80, wide), "[cairnfield 10:42:07 AM] \u2139 " + wide + "\n");

  std::string longMessage(200, 'y');
  EXPECT_EQ(infoLine(richStyle(), 120, longMessage), "[cairnfield 10:42:07 AM] \u2139 " + longMessage + "\n");
}

TEST(ConsoleTest, FurtherLinesFollowUnindented) {
  // Highlighting reaches the later lines too, and their own leading blanks are kept.
  EXPECT_EQ(infoLine(richStyle(), 0, "first\n  second `x`\nthird"), "[cairnfield] \u2139 first\n  second x\nthird\n");
  // Only the first line counts for the free space: "first" is as long as "hello", hence 89 blanks
  // again, and the second line comes after the tag and time.
  EXPECT_EQ(infoLine(richStyle(), 120, "first\nsecond"),
            "\u2139 first" + std::string(89, ' ') + "cairnfield 10:42:07 AM\nsecond\n");
}

TEST(ConsoleTest, ErrorsAndWarningsStandBetweenEmptyLinesInRichStyleOnly) {
  auto both = [](const Logger& logger) {
    logger.error("deploy failed", std::runtime_error("boom"));
    logger.warn("careful");
  };
  // The double blanks around ERROR and WARN arise because the marker brings a blank on each side
  // and the layout adds another next to it.
  std::vector<Written> rich = capture(richStyle(), 0, both);
  ASSERT_EQ(rich.size(), 2u);
  // The error text ends with a line break of its own.
  EXPECT_EQ(rich[0].text, "\n[cairnfield]  ERROR  deploy failed boom\n\n\n");
  EXPECT_EQ(rich[1].text, "\n[cairnfield]  WARN  careful\n\n");

  std::vector<Written> plain = capture(plainStyle(), 0, both);
  ASSERT_EQ(plain.size(), 2u);
  // The plain style adds a single line break, so the second one here is the one that ends the
  // error text.
  EXPECT_EQ(plain[0].text, "[error] [cairnfield] deploy failed boom\n\n");
  EXPECT_EQ(plain[1].text, "[warn] [cairnfield] careful\n");

  // The grey code appears again before the closing bracket because the tag's own closing code was
  // replaced when the whole bracket was painted.
  EXPECT_EQ(captureText(richStyle(true), 0, [](const Logger& logger) { logger.error("failed"); }),
            "\n\x1b[90m[\x1b[90mcairnfield\x1b[90m]\x1b[39m \x1b[41m\x1b[30m ERROR \x1b[39m\x1b[49m failed\n\n");
  // The 8 columns are the badge " WARN " with 6 and the blank and "w" with 2; the codes between
  // them count for nothing.
  EXPECT_EQ(captureText(richStyle(true), 120, [](const Logger& logger) { logger.warn("w"); }),
            "\n\x1b[43m\x1b[30m WARN \x1b[39m\x1b[49m w" + std::string(120 - 8 - 22 - 2, ' ') +
                "\x1b[90mcairnfield\x1b[39m \x1b[90m10:42:07 AM\x1b[39m\n\n");
}

TEST(ConsoleTest, CauseChainPrintsEveryMessageIndentedPerDepth) {
  // throw_with_nested stores the "network down" exception inside the "fetch failed" one. The outer
  // exception is logged, and the inner one has to appear as its cause.
  auto logChain = [](const Logger& logger) {
    try {
      try {
        throw std::runtime_error("network down");
      } catch (...) {
        std::throw_with_nested(std::runtime_error("fetch failed"));
      }
    } catch (...) {
      // current_exception has to be taken inside the handler; outside it there is no exception to
      // refer to and the pointer would be null.
      logger.error("deploy failed", std::current_exception());
    }
  };
  EXPECT_EQ(captureText(richStyle(), 0, logChain),
            "\n[cairnfield]  ERROR  deploy failed fetch failed\n\n\n  [cause]: network down\n\n\n");
  EXPECT_EQ(captureText(plainStyle(), 0, logChain),
            "[error] [cairnfield] deploy failed fetch failed\n\n\n  [cause]: network down\n\n");
}

TEST(ConsoleTest, PlainStyleHasNoTimeMarkerColourOrHighlighting) {
  // CI=true makes the style plain, and FORCE_COLOR cannot bring the colours back. The terminal
  // width of 120 has no effect either, since the plain path does not ask for it.
  Env env{{"CI", "true"}, {"FORCE_COLOR", "1"}};
  ConsoleStyle style = ConsoleStyle::fromValues(env, {}, true, host::kLinux);
  EXPECT_EQ(infoLine(style, 120, "not authenticated. run `cairnfield login` first. _x_ y"),
            "[info] [cairnfield] not authenticated. run `cairnfield login` first. _x_ y\n");
  EXPECT_EQ(captureText(style, 120, [](const Logger& logger) { logger.success("done"); }),
            "[success] [cairnfield] done\n");
}

TEST(ConsoleTest, HighlightsBackQuotesAndUnderscores) {
  struct Case {
    std::string message;
    std::string colored;
    std::string uncolored;
  };
  const std::string cyanOn = "\x1b[36m", cyanOff = "\x1b[39m", ulOn = "\x1b[4m", ulOff = "\x1b[24m";
  // A span needs white space on both sides, so underscores at the very start or end of the message
  // stay. In the last case the underline closes with 24, not 39, so the cyan continues over " c"
  // without being opened again.
  const Case cases[] = {
      {"run `cairnfield login` first.", "run " + cyanOn + "cairnfield login" + cyanOff + " first.",
       "run cairnfield login first."},
      {"`a` and `b`", cyanOn + "a" + cyanOff + " and " + cyanOn + "b" + cyanOff, "a and b"},
      {"empty `` quotes", "empty `` quotes", "empty `` quotes"},
      {"``a`", "`" + cyanOn + "a" + cyanOff, "`a"},
      {"unclosed `quote", "unclosed `quote", "unclosed `quote"},
      {"the _new_ release", "the " + ulOn + "new" + ulOff + " release", "the new release"},
      {"a  \t_two words_  b", "a " + ulOn + "two words" + ulOff + " b", "a two words b"},
      {"snake_case_name stays", "snake_case_name stays", "snake_case_name stays"},
      {"_no_ blank before", "_no_ blank before", "_no_ blank before"},
      {"no blank _after_", "no blank _after_", "no blank _after_"},
      {"a _b_c_ d", "a _b_c_ d", "a _b_c_ d"},
      {"a __ b", "a __ b", "a __ b"},
      {"`a _b_ c`", cyanOn + "a " + ulOn + "b" + ulOff + " c" + cyanOff, "a b c"},
  };
  // Holds the grey bracket, with grey opened again after the tag, and the cyan marker. At width 0
  // there is no time, so the prefix is the same for all the cases.
  const std::string coloredPrefix = "\x1b[90m[\x1b[90mcairnfield\x1b[90m]\x1b[39m \x1b[36m\u2139\x1b[39m ";
  for (const Case& c : cases) {
    EXPECT_EQ(infoLine(richStyle(true), 0, c.message), coloredPrefix + c.colored + "\n") << c.message;
    EXPECT_EQ(infoLine(richStyle(false), 0, c.message), "[cairnfield] \u2139 " + c.uncolored + "\n") << c.message;
  }
}

// ---- Failures and the process's sink -------------------------------------------------------

class ThrowingSink : public ConsoleSink {
 public:
  // Each method fails at a different point of a log call: timeOfDay while the message is stamped,
  // width before a rich line is laid out, and write in the plain style, which skips the other two.
  void write(Stream, std::string_view) override { throw std::runtime_error("write failed"); }
  int width() override { throw std::runtime_error("no width"); }
  std::string timeOfDay() override { throw std::runtime_error("no clock"); }
};

TEST(ConsoleTest, AFailingSinkNeverReachesTheCaller) {
  boost::asio::io_context loop;
  for (ConsoleStyle style : {richStyle(), plainStyle()}) {
    Console console(loop, style, std::make_unique<ThrowingSink>());
    // Created after the console in each round and so destroyed before it, as a logger must not
    // outlive its console.
    Logger logger = createLogger(console, "cairnfield");
    EXPECT_NO_THROW(logger.error("e", std::runtime_error("x")));
    EXPECT_NO_THROW(logger.info("i"));
  }
}

// Points a standard descriptor at a pipe for the lifetime of the object.
class RedirectedDescriptor {
 public:
  explicit RedirectedDescriptor(int fd) : fd_(fd) {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe");
    readEnd_.reset(ends[0]);
    // Closes the original write end when the constructor returns, so that fd is the one left open.
    // With a second one open, the reader would not see the end of the data after restore() and
    // readAll would block.
    const UniqueFd writeEnd(ends[1]);
    // The old target has to be duplicated before dup2 replaces it, or there would be nothing to
    // restore.
    saved_.reset(::dup(fd));
    ::dup2(writeEnd.get(), fd);
  }
  ~RedirectedDescriptor() { restore(); }
  void restore() {
    // Makes a second call harmless: a test restores early to end the data, and the destructor then
    // finds nothing left to do.
    if (!saved_) return;
    ::dup2(saved_.get(), fd_);
    saved_.reset();
  }
  // Everything written until the descriptor is restored.
  std::string readAll() {
    // Blocks until the write end is closed, so restore() must come first or be called from another
    // thread meanwhile.
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(readEnd_.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

 private:
  int fd_;
  UniqueFd readEnd_;
  UniqueFd saved_;
};

TEST(StandardSinkTest, WritesTheWholeTextAndSeesNoTerminalOnAPipe) {
  std::unique_ptr<ConsoleSink> sink = standardSink();
  // Larger than a pipe's buffer, so that the text goes out in several partial writes.
  std::string big(300000, 'x');
  big += "end\n";
  std::string received;
  // Starts at a value the sink does not give for a pipe, so the 0 expected below has to come from
  // the call.
  int width = -1;
  {
    RedirectedDescriptor out(STDOUT_FILENO);
    // The pipe has to be drained while the sink writes; on a single thread the write would fill
    // the pipe and wait forever.
    std::thread reader([&] { received = out.readAll(); });
    width = sink->width();
    sink->write(Stream::out, big);
    // Must come before the join: the reader ends when the write end is closed, and that is what
    // restoring does.
    out.restore();
    reader.join();
  }
  // Checked after the block, when standard output is back in place, so that a failure message is
  // not swallowed by the pipe.
  EXPECT_EQ(width, 0);
  EXPECT_EQ(received, big);

  // No reader thread is needed here, since the 10 bytes fit into the pipe and can be read once the
  // descriptor is restored.
  RedirectedDescriptor err(STDERR_FILENO);
  sink->write(Stream::err, "to stderr\n");
  err.restore();
  EXPECT_EQ(err.readAll(), "to stderr\n");
}

TEST(StandardSinkTest, TimeOfDayHasHoursMinutesAndSeconds) {
  std::string time = standardSink()->timeOfDay();
  // The format depends on the locale of the machine, so the pattern takes one or two digits for
  // the hour and ":" or "." between the parts. It is tied to the start alone, which lets "10:42:07
  // AM" pass as well as "10.42.07".
  EXPECT_TRUE(std::regex_search(time, std::regex("^[0-9]{1,2}[:.][0-9]{2}[:.][0-9]{2}"))) << time;
}

}  // namespace
}  // namespace cairnfield::log
