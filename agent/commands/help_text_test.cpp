/*
 * Compares whole help texts with literal expectations at chosen widths, then measures which width
 * helpWidth picks for a given standard output. The layout tests pass the width in, so they depend
 * on neither a terminal nor the environment. A sweep over widths 1 to 80 checks the general rules
 * that the literals only sample. The width tests do change process-wide state, namely descriptor 1
 * and the no-wrap variable. Their helpers put both back, so each case starts from a known state.
 */
#include "agent/commands/help_text.hpp"

#include "tests/support/scoped_env.hpp"

#include "agent/base/unique_fd.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace cairnfield::cli {
namespace {

// The options block of a command without options of its own. Descriptions start at column 13, the
// 9 characters of "--version" plus 4, and "[boolean]" starts at 80 - 9 = 71. There is no final
// line break because the block ends the text.
constexpr std::string_view kOptionsAt80 =
    "Options:\n"
    "  --version  Show version number                                       [boolean]\n"
    "  --help     Show help                                                 [boolean]";

// The longest name, "cairnfield whoami", has 17 characters, so descriptions start at column 21 and
// have 59 columns. The first line of the setup description fills exactly 59 and must not break
// earlier. The daemon's description ends at 21 + 56 = 77, past column 71 where "[default]" has to
// start, so the annotation gets a row of its own.
TEST(HelpText, MainHelpAtWidth80) {
  EXPECT_EQ(helpText(Command::daemon, 80),
            "cairnfield [command]\n"
            "\n"
            "Commands:\n"
            "  cairnfield whoami  print the currently authenticated user\n"
            "  cairnfield setup   setup this machine, ensure its prerequisites are installed,\n"
            "                     then register it with the Cairnfield server\n"
            "  cairnfield login   sign in to the Cairnfield server and save the session\n"
            "  cairnfield status  show the daemon, the web server and every project's state\n"
            "  cairnfield logs    print a project's application log or latest build log\n"
            "  cairnfield         run the daemon and keep assignments fresh via heartbeats\n"
            "                                                                       [default]\n"
            "\n"
            "Options:\n"
            "  --version  Show version number                                       [boolean]\n"
            "  --help     Show help                                                 [boolean]");
}

// Unlike in the command list, the description here is wrapped to all 80 columns: "register it"
// ends at 76, and adding " with" would make 81.
TEST(HelpText, CommandHelpAtWidth80) {
  EXPECT_EQ(helpText(Command::whoami, 80),
            "cairnfield whoami\n"
            "\n"
            "print the currently authenticated user\n"
            "\n" +
                std::string(kOptionsAt80));
  // The description is a paragraph of the full width.
  EXPECT_EQ(helpText(Command::setup, 80),
            "cairnfield setup\n"
            "\n"
            "setup this machine, ensure its prerequisites are installed, then register it\n"
            "with the Cairnfield server\n"
            "\n" +
                std::string(kOptionsAt80));
}

// Operands appear in a command's own usage line but not in the main help's list. A command's own
// options follow the common ones in the same section, so one name column is computed for both
// groups.
TEST(HelpText, CommandsWithArgumentsShowThemAtWidth80) {
  EXPECT_EQ(helpText(Command::login, 80),
            "cairnfield login\n"
            "\n"
            "sign in to the Cairnfield server and save the session\n"
            "\n" +
                std::string(kOptionsAt80));
  EXPECT_EQ(helpText(Command::status, 80),
            "cairnfield status\n"
            "\n"
            "show the daemon, the web server and every project's state\n"
            "\n"
            "Options:\n"
            "  --version  Show version number                                       [boolean]\n"
            "  --help     Show help                                                 [boolean]\n"
            "  --json     Print one JSON document instead of the table              [boolean]");
  // "--follow" is shorter than "--version", so the description column stays at 13. The first line
  // of the details paragraph is exactly 80 wide, the longest that may stay unbroken.
  EXPECT_EQ(helpText(Command::logs, 80),
            "cairnfield logs <project>\n"
            "\n"
            "print a project's application log or latest build log\n"
            "\n"
            "<project> is the project's name, or its id; a project that is no longer assigned\n"
            "has only its id.\n"
            "\n"
            "Options:\n"
            "  --version  Show version number                                       [boolean]\n"
            "  --help     Show help                                                 [boolean]\n"
            "  --build    Print the log of the latest build instead, failed or not  [boolean]\n"
            "  --follow   Keep printing as the log grows, until Ctrl-C              [boolean]");
}

// Descriptions get 60 - 21 = 39 columns. The daemon's last row ends at 21 + 20 = 41, before column
// 51, so "[default]" shares that row, unlike at width 80.
TEST(HelpText, MainHelpAtWidth60) {
  EXPECT_EQ(helpText(Command::daemon, 60),
            "cairnfield [command]\n"
            "\n"
            "Commands:\n"
            "  cairnfield whoami  print the currently authenticated user\n"
            "  cairnfield setup   setup this machine, ensure its\n"
            "                     prerequisites are installed, then\n"
            "                     register it with the Cairnfield server\n"
            "  cairnfield login   sign in to the Cairnfield server and\n"
            "                     save the session\n"
            "  cairnfield status  show the daemon, the web server and\n"
            "                     every project's state\n"
            "  cairnfield logs    print a project's application log or\n"
            "                     latest build log\n"
            "  cairnfield         run the daemon and keep assignments\n"
            "                     fresh via heartbeats          [default]\n"
            "\n"
            "Options:\n"
            "  --version  Show version number                   [boolean]\n"
            "  --help     Show help                             [boolean]");
}

// The cap on the name column is 40 / 2 + 4 = 24 here, so the command names still get their full 21
// columns and leave 19 for descriptions. The options section computes its own column, 13, which
// leaves 27.
TEST(HelpText, MainHelpAtWidth40) {
  // "heartbeats" ends exactly where "[default]" begins, which still counts as fitting on the
  // line; "Show version number" runs past where "[boolean]" begins, so that one moves down.
  EXPECT_EQ(helpText(Command::daemon, 40),
            "cairnfield [command]\n"
            "\n"
            "Commands:\n"
            "  cairnfield whoami  print the currently\n"
            "                     authenticated user\n"
            "  cairnfield setup   setup this machine,\n"
            "                     ensure its\n"
            "                     prerequisites are\n"
            "                     installed, then\n"
            "                     register it with\n"
            "                     the Cairnfield\n"
            "                     server\n"
            "  cairnfield login   sign in to the\n"
            "                     Cairnfield server\n"
            "                     and save the\n"
            "                     session\n"
            "  cairnfield status  show the daemon,\n"
            "                     the web server and\n"
            "                     every project's\n"
            "                     state\n"
            "  cairnfield logs    print a project's\n"
            "                     application log or\n"
            "                     latest build log\n"
            "  cairnfield         run the daemon and\n"
            "                     keep assignments\n"
            "                     fresh via\n"
            "                     heartbeats[default]\n"
            "\n"
            "Options:\n"
            "  --version  Show version number\n"
            "                               [boolean]\n"
            "  --help     Show help         [boolean]");
}

// Names wrap to 14 - 4 = 10 columns, which "cairnfield" fills exactly, pushing the command word to
// the next row. The options need only column 13, below the cap, so their descriptions have 7
// columns and "version" stays whole.
TEST(HelpText, NarrowWidthCapsTheNameColumnAndSplitsLongWords) {
  // At 20 columns the name column is 20 / 2 + 4 = 14 wide: names wrap inside it and words longer
  // than the 6-column description column are cut.
  EXPECT_EQ(helpText(Command::whoami, 20),
            "cairnfield whoami\n"
            "\n"
            "print the currently\n"
            "authenticated user\n"
            "\n"
            "Options:\n"
            "  --version  Show\n"
            "             version\n"
            "             number\n"
            "           [boolean]\n"
            "  --help     Show\n"
            "             help\n"
            "           [boolean]");
  // Only the first entry is matched, as it shows both the wrapped name and "currently" cut after 6
  // characters. The full text is printed on failure.
  const std::string main = helpText(Command::daemon, 20);
  EXPECT_NE(main.find("  cairnfield  print\n"
                      "  whoami      the\n"
                      "              curren\n"
                      "              tly\n"),
            std::string::npos)
      << main;
}

// Keeps the empty lines between sections, but a final line break would not show up as an extra
// line, so callers must check the end of the text themselves.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

TEST(HelpText, EveryWidthKeepsLinesInsideAndAnnotationsAtTheEdge) {
  // The list is written by hand, so a new command is swept only once it is added here.
  for (Command command :
       {Command::daemon, Command::whoami, Command::setup, Command::login, Command::status, Command::logs}) {
    // Starts at 1 because 0 is kNoWrap, which selects the other layout.
    for (int width = 1; width <= kMaxHelpWidth; ++width) {
      SCOPED_TRACE("command " + std::to_string(static_cast<int>(command)) + " width " + std::to_string(width));
      const std::string text = helpText(command, width);
      // Stops the test on an empty text, since back() on an empty string is undefined.
      ASSERT_FALSE(text.empty());
      EXPECT_NE(text.back(), '\n');
      for (const std::string& line : linesOf(text)) {
        if (!line.empty()) {
          EXPECT_NE(line.back(), ' ') << line;
        }
        // Below 9 columns an annotation alone is wider than the line, and the name column
        // (half the width plus four) leaves no room for descriptions.
        if (width < 9) continue;
        EXPECT_LE(static_cast<int>(line.size()), width) << line;
        // An annotation has to end exactly at the edge. At width 9 it starts at column 0 and takes
        // the whole line.
        if (line.ends_with("[boolean]") || line.ends_with("[default]")) {
          EXPECT_EQ(static_cast<int>(line.size()), width) << line;
        }
      }
    }
  }
}

// Names are still padded to a common column, but annotations follow their description after two
// blanks, as there is no right edge to align to.
TEST(HelpText, UnwrappedHelpPutsEachEntryOnOneLine) {
  EXPECT_EQ(helpText(Command::daemon, kNoWrap),
            "cairnfield [command]\n"
            "\n"
            "Commands:\n"
            "  cairnfield whoami  print the currently authenticated user\n"
            "  cairnfield setup   setup this machine, ensure its prerequisites are installed, then register "
            "it with the Cairnfield server\n"
            "  cairnfield login   sign in to the Cairnfield server and save the session\n"
            "  cairnfield status  show the daemon, the web server and every project's state\n"
            "  cairnfield logs    print a project's application log or latest build log\n"
            "  cairnfield         run the daemon and keep assignments fresh via heartbeats  [default]\n"
            "\n"
            "Options:\n"
            "  --version  Show version number  [boolean]\n"
            "  --help     Show help  [boolean]");
  // The 122 characters are 17 for the usage line, 1 for the empty line and 104 for the
  // description, each with its line break. The prefix thus ends right after the description and
  // shows that paragraphs are not wrapped either.
  EXPECT_EQ(helpText(Command::setup, kNoWrap).substr(0, 122),
            "cairnfield setup\n"
            "\n"
            "setup this machine, ensure its prerequisites are installed, then register it with the Cairnfield "
            "server\n");
}

// Points standard output at another descriptor for the lifetime of the object.
class StdoutRedirect {
 public:
  // The copy of the old descriptor is taken before dup2 replaces it. The caller keeps ownership of
  // `fd`.
  explicit StdoutRedirect(int fd) : saved_(::dup(STDOUT_FILENO)) {
    // Text still buffered by stdio belongs to the old destination and would otherwise be written
    // to the new one.
    std::fflush(stdout);
    ::dup2(fd, STDOUT_FILENO);
  }
  ~StdoutRedirect() {
    // Flushes into the redirect target before switching back. saved_ is still usable here, because
    // members are destroyed after the destructor body.
    std::fflush(stdout);
    ::dup2(saved_.get(), STDOUT_FILENO);
  }
  // A copy would restore standard output a second time, possibly in the middle of another
  // redirect.
  StdoutRedirect(const StdoutRedirect&) = delete;
  StdoutRedirect& operator=(const StdoutRedirect&) = delete;

 private:
  UniqueFd saved_;
};

// A pseudo terminal whose window has the given number of columns.
class Terminal {
 public:
  // A failed step returns early and leaves slave_ unset. Nothing is reported, so tests check fd()
  // before using the terminal.
  explicit Terminal(unsigned short columns) {
    master_.reset(::posix_openpt(O_RDWR | O_NOCTTY));
    // The slave side must be granted and unlocked before it can be opened.
    if (!master_ || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) return;
    const char* name = ::ptsname(master_.get());
    if (name == nullptr) return;
    // O_NOCTTY keeps the pseudo terminal from becoming the controlling terminal of the test
    // process.
    slave_.reset(::open(name, O_RDWR | O_NOCTTY));
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    if (slave_) ::ioctl(slave_.get(), TIOCSWINSZ, &size);
  }

  int fd() const { return slave_.get(); }

 private:
  // Stays open as long as the object, although no test reads from it: closing the master hangs up
  // the slave, and the window size could no longer be queried.
  UniqueFd master_;
  UniqueFd slave_;
};

class HelpWidth : public ::testing::Test {
 protected:
  // The result is computed while the redirect is active, and standard output is back before the
  // caller's EXPECT runs, so failure messages reach the real output.
  static int widthWithStdoutAt(int fd) {
    StdoutRedirect redirect(fd);
    return helpWidth();
  }

 private:
  // Cleared for each test; the tests' own settings are undone with it.
  testing::ScopedEnv noWrap_{kNoWrapVariable, std::nullopt};
};

TEST_F(HelpWidth, IsEightyWhenStandardOutputIsAFile) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // The size query fails on a regular file, which leads to the kMaxHelpWidth fallback.
  EXPECT_EQ(widthWithStdoutAt(::fileno(file)), 80);
  std::fclose(file);
}

TEST_F(HelpWidth, FollowsTheTerminalUpToEighty) {
  // Pairs of terminal columns and expected width. 200 is capped, 1 shows that there is no lower
  // limit, and 0 is a successful query without a usable size, which falls back to 80.
  const std::pair<unsigned short, int> cases[] = {{60, 60}, {80, 80}, {200, 80}, {1, 1}, {0, 80}};
  for (const auto& [columns, expected] : cases) {
    Terminal terminal(columns);
    ASSERT_GE(terminal.fd(), 0) << "no pseudo terminal available";
    EXPECT_EQ(widthWithStdoutAt(terminal.fd()), expected) << columns << " columns";
  }
}

TEST_F(HelpWidth, TheSwitchTurnsWrappingOffEvenOnATerminal) {
  // 60 columns differ from both kNoWrap and the fallback of 80, so each result below tells which
  // branch of helpWidth was taken.
  Terminal terminal(60);
  ASSERT_GE(terminal.fd(), 0) << "no pseudo terminal available";
  ::setenv(kNoWrapVariable, "1", 1);
  EXPECT_EQ(widthWithStdoutAt(terminal.fd()), kNoWrap);
  ::setenv(kNoWrapVariable, "0", 1);
  // "0" and the empty value count as not set, so the terminal's width applies again.
  EXPECT_EQ(widthWithStdoutAt(terminal.fd()), 60);
  ::setenv(kNoWrapVariable, "", 1);
  EXPECT_EQ(widthWithStdoutAt(terminal.fd()), 60);
}

}  // namespace
}  // namespace cairnfield::cli
