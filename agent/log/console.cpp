/*
 * Decides how console output looks and writes log messages in that form. The style is worked out
 * from environment variables, arguments and the terminal: CI systems and test runs get plain lines
 * without colours or symbols, other runs a rich layout. For a message, Console::print checks the
 * level, picks the stream, builds the whole text and hands it to the sink in one call. The rich
 * path asks the sink for the terminal width per message, highlights line by line and places tag
 * and time by display width. Exceptions from these steps stop in Console and do not reach the
 * caller.
 */
#include "agent/log/console.hpp"

#include "agent/base/text.hpp"
#include "agent/log/ansi.hpp"
#include "agent/log/display_width.hpp"
#include "agent/platform/platform.hpp"

#include <cerrno>
#include <ctime>

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace cairnfield::log {
namespace {

// Variables that reveal a CI system, in the order they are tested; the first one with a
// non-empty value decides. Those marked false belong to hosting platforms that are not CI.
struct CiVariable {
  std::string_view name;
  bool ci;
};
// The place of an entry matters, not just its presence: NETLIFY_LOCAL stands before TRAVIS, so
// both together mean "not CI", while TRAVIS stands before VERCEL, so that pair means CI.
constexpr CiVariable kCiVariables[] = {
    {"APPVEYOR", true},
    {"AWS_APP_ID", true},
    {"SYSTEM_TEAMFOUNDATIONCOLLECTIONURI", true},
    {"INPUT_AZURE_STATIC_WEB_APPS_API_TOKEN", true},
    {"AC_APPCIRCLE", true},
    {"bamboo_planKey", true},
    {"BITBUCKET_COMMIT", true},
    {"BITRISE_IO", true},
    {"BUDDY_WORKSPACE_ID", true},
    {"BUILDKITE", true},
    {"CIRCLECI", true},
    {"CIRRUS_CI", true},
    {"CF_PAGES", true},
    {"CODEBUILD_BUILD_ARN", true},
    {"CF_BUILD_ID", true},
    {"DRONE", true},
    {"DRONE_BUILD_EVENT", true},
    {"DSARI", true},
    {"GITHUB_ACTIONS", true},
    {"GITLAB_CI", true},
    {"CI_MERGE_REQUEST_ID", true},
    {"GO_PIPELINE_LABEL", true},
    {"LAYERCI", true},
    {"HUDSON_URL", true},
    {"JENKINS_URL", true},
    {"MAGNUM", true},
    {"NETLIFY", true},
    {"NETLIFY_LOCAL", false},
    {"NEVERCODE", true},
    {"RENDER", true},
    {"SAILCI", true},
    {"SEMAPHORE", true},
    {"SCREWDRIVER", true},
    {"SHIPPABLE", true},
    {"TDDIUM", true},
    {"STRIDER", true},
    {"TEAMCITY_VERSION", true},
    {"TRAVIS", true},
    {"NOW_BUILDER", true},
    {"VERCEL", false},
    {"VERCEL_ENV", false},
    {"APPCENTER_BUILD_ID", true},
    {"CODESANDBOX_SSE", false},
    {"CODESANDBOX_HOST", false},
    {"STACKBLITZ", true},
    {"STORMKIT", true},
    {"CLEAVR", true},
    {"ZEABUR", true},
    {"CODESPHERE_APP_ID", true},
    {"RAILWAY_PROJECT_ID", true},
    {"RAILWAY_SERVICE_ID", true},
    {"DENO_DEPLOYMENT_ID", true},
    {"FIREBASE_APP_HOSTING", true},
};

// Folds only the ASCII letters and does not depend on the locale; other bytes, such as those of
// UTF-8 sequences, must be identical.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Environment lookups; variable names are matched without regard to case where the platform's
// names ignore case (Windows).
class Environment {
 public:
  // Keeps a reference to the map, so the map must outlive this object and the pointers and views
  // that its lookups hand out.
  Environment(const std::map<std::string, std::string>& values, std::string_view platform)
      : values_(values), ignoreCase_(host::environmentNamesIgnoreCase(platform)) {}

  // An exact match wins over one that differs in case. Without an exact match the scan follows the
  // map's key order, so of several spellings the one that sorts first is used.
  const std::string* find(std::string_view name) const {
    if (auto it = values_.find(std::string(name)); it != values_.end()) return &it->second;
    if (ignoreCase_) {
      for (const auto& [key, value] : values_) {
        if (equalsIgnoringCase(key, name)) return &value;
      }
    }
    return nullptr;
  }
  // True for a variable that is set but empty, whereas get() gives an empty view both for that and
  // for an unset one. Rules about mere presence, such as NO_COLOR, need this method.
  bool has(std::string_view name) const { return find(name) != nullptr; }
  std::string_view get(std::string_view name) const {
    const std::string* value = find(name);
    return value ? std::string_view(*value) : std::string_view();
  }
  // Set to a non-empty value other than "false".
  bool flag(std::string_view name) const {
    // The comparison is exact, so "0" and "FALSE" count as set.
    std::string_view value = get(name);
    return !value.empty() && value != "false";
  }

 private:
  const std::map<std::string, std::string>& values_;
  bool ignoreCase_;
};

bool isCiSystem(const Environment& env) {
  // CI=false does not settle the answer, it merely moves on to the table: with GITHUB_ACTIONS=true
  // beside it the result is still true.
  if (env.flag("CI")) return true;
  for (const CiVariable& variable : kCiVariables) {
    if (!env.get(variable.name).empty()) return variable.ci;
  }
  return false;
}

bool isTestRun(const Environment& env) { return env.get("NODE_ENV") == "test" || env.flag("TEST"); }

bool hasArgument(const std::vector<std::string>& arguments, std::string_view wanted) {
  for (const std::string& argument : arguments) {
    if (argument == wanted) return true;
  }
  return false;
}

// Refusals are tested first, so NO_COLOR, even when empty, and --no-color beat FORCE_COLOR and
// --color, whatever the order of the arguments. After that one positive reason is enough.
// FORCE_COLOR and the CI variables count by presence alone, so CI=false with an empty GITLAB_CI
// still allows colours, while TERM must have a value other than "dumb" for a terminal to count.
bool colorsSupported(const Environment& env, const std::vector<std::string>& arguments, bool stdoutIsTerminal,
                     std::string_view platform) {
  if (env.has("NO_COLOR") || hasArgument(arguments, "--no-color")) return false;
  std::string_view term = env.get("TERM");
  bool dumb = term == "dumb";
  return env.has("FORCE_COLOR") || hasArgument(arguments, "--color") ||
         (host::consoleColorsWithoutTerminal(platform) && !dumb) || (stdoutIsTerminal && !term.empty() && !dumb) ||
         (env.has("CI") && (env.has("GITHUB_ACTIONS") || env.has("GITLAB_CI") || env.has("CIRCLECI")));
}

bool unicodeSupported(const Environment& env, std::string_view platform) {
  std::string_view term = env.get("TERM");
  // Where the platform needs no known terminal, symbols are on unless TERM is "linux", and an
  // unset TERM leaves them on. Elsewhere they are off until one of the terminals below is
  // recognised, so an unset TERM does not help there.
  if (!host::consoleUnicodeNeedsKnownTerminal(platform)) return term != "linux";
  return !env.get("WT_SESSION").empty() || !env.get("TERMINUS_SUBLIME").empty() ||
         env.get("ConEmuTask") == "{cmd::Cmder}" || env.get("TERM_PROGRAM") == "Terminus-Sublime" ||
         env.get("TERM_PROGRAM") == "vscode" || term == "xterm-256color" || term == "alacritty" ||
         term == "rxvt-unicode" || term == "rxvt-unicode-256color" ||
         env.get("TERMINAL_EMULATOR") == "JetBrains-JediTerm";
}

// ---- The process's sink -------------------------------------------------------------------

class StandardSink final : public ConsoleSink {
 public:
  StandardSink() {
    // localtime_r, unlike localtime, is not required to read the time zone settings, so they are
    // loaded once here.
    tzset();
    // A locale object of its own gives timeOfDay() the user's time format without changing the
    // global locale of the process. newlocale fails when the environment names a locale that is
    // not installed; "C" then takes its place, and if that fails too, timeOfDay() falls back to
    // strftime.
    locale_ = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    if (locale_ == static_cast<locale_t>(0)) locale_ = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  }
  ~StandardSink() override {
    if (locale_ != static_cast<locale_t>(0)) freelocale(locale_);
  }
  StandardSink(const StandardSink&) = delete;
  StandardSink& operator=(const StandardSink&) = delete;

  void write(Stream stream, std::string_view text) override {
    int fd = stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO;
    // One write may take just part of the text, so the loop drops what was accepted and goes on
    // with the rest until nothing is left.
    while (!text.empty()) {
      ssize_t written = ::write(fd, text.data(), text.size());
      if (written > 0) {
        text.remove_prefix(static_cast<std::size_t>(written));
      } else if (written < 0 && errno == EINTR) {
        continue;
      } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A descriptor shared with a program that made it non-blocking: wait until it drains
        // rather than lose the rest of the message.
        pollfd wait{fd, POLLOUT, 0};
        // Waits without a time limit. An interrupted wait is no failure: the loop comes round and
        // tries the write again. If the descriptor broke meanwhile, poll returns and the next
        // write reports the error.
        if (::poll(&wait, 1, -1) < 0 && errno != EINTR) return;
      } else {
        return;  // a closed or failing stream: the message is lost, the agent goes on
      }
    }
  }

  int width() override {
    // 0 also stands for a terminal whose size cannot be read. richText then leaves out the time
    // and puts the tag in front.
    if (!::isatty(STDOUT_FILENO)) return 0;
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
  }

  std::string timeOfDay() override {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr) return {};
    char buffer[64];
    // "%X" has no fixed length across locales. A result that does not fit the buffer gives length
    // 0 and so an empty string.
    std::size_t length = locale_ != static_cast<locale_t>(0)
                             ? ::strftime_l(buffer, sizeof buffer, "%X", &local, locale_)
                             : std::strftime(buffer, sizeof buffer, "%X", &local);
    return std::string(buffer, length);
  }

 private:
  locale_t locale_ = static_cast<locale_t>(0);
};

// ---- Rich style ---------------------------------------------------------------------------

// White space as script regular expressions know it (\s), on one line of UTF-8 text.
std::size_t whiteSpaceAt(std::string_view text, std::size_t pos) {
  // The result is the byte length of the white space at pos, or 0 when there is none or the text
  // has ended, so a caller can add it to its position without splitting a UTF-8 sequence: U+00A0
  // takes 2 bytes, U+3000 takes 3.
  if (pos >= text.size()) return 0;
  unsigned char c = static_cast<unsigned char>(text[pos]);
  if (isWhiteSpace(static_cast<char>(c))) return 1;
  auto startsWith = [&](std::string_view bytes) { return text.substr(pos, bytes.size()) == bytes; };
  static constexpr std::string_view kWide[] = {"\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
                                               "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
                                               "\u2029", "\u202f", "\u205f", "\u3000", "\ufeff"};
  for (std::string_view space : kWide) {
    if (startsWith(space)) return space.size();
  }
  return 0;
}

// Works on a single line, so a quote or underscore has no partner beyond a line break. Without
// colours the marks are still removed and just the codes are left out. Back quotes go first, which
// lets an underlined span lie inside a cyan one: the underline ends with its own code 24 and
// leaves the cyan on.
class Highlighter {
 public:
  explicit Highlighter(bool colors) : colors_(colors) {}

  // Back-quoted runs lose their quotes and turn cyan; then " _words_ " between white space
  // becomes the words underlined between single blanks.
  std::string operator()(std::string_view line) const { return underscores(backQuotes(line)); }

 private:
  std::string color(Color c, std::string_view text) const { return colors_ ? paint(c, text) : std::string(text); }

  std::string backQuotes(std::string_view line) const {
    std::string out;
    std::size_t pos = 0;
    // Each round handles one pair of quotes and leaves pos behind it; a quote without a partner
    // ends the loop and is copied with the rest. In "``a`" the first round copies one quote and
    // moves to index 1, the second pairs indexes 1 and 3, and the result is a literal quote
    // followed by a cyan "a".
    while (pos < line.size()) {
      std::size_t open = line.find('`', pos);
      if (open == std::string_view::npos) break;
      std::size_t close = line.find('`', open + 1);
      if (close == std::string_view::npos) break;
      if (close == open + 1) {  // "``" encloses nothing; the second quote may open a run
        out += line.substr(pos, close - pos);
        pos = close;
        continue;
      }
      out += line.substr(pos, open - pos);
      out += color(Color::cyan, line.substr(open + 1, close - open - 1));
      pos = close + 1;
    }
    out += line.substr(pos);
    return out;
  }

  std::string underscores(std::string_view line) const {
    std::string out;
    // Text before copied is already in out, while pos runs ahead in search of a span. In "a
    // \t_two words_  b" the blanks begin at 1, the underscores are at 4 and 14 and the next word
    // at 17: "a" is copied, the words follow between single blanks, and both positions move to 17.
    std::size_t copied = 0;
    std::size_t pos = 0;
    while (pos < line.size()) {
      std::size_t runEnd = skipWhiteSpace(line, pos);
      if (runEnd == pos) {
        ++pos;
        continue;
      }
      // Every start inside one run of white space reaches the same first non-blank, so a run
      // that is not followed by "_word_ " is passed over whole.
      if (runEnd >= line.size() || line[runEnd] != '_') {
        pos = runEnd;
        continue;
      }
      std::size_t closing = line.find('_', runEnd + 1);
      if (closing == std::string_view::npos) break;
      std::size_t end = skipWhiteSpace(line, closing + 1);
      // Rejects "__" and a closing underscore without white space behind it; the end of the line
      // does not count as white space. The scan resumes at the opening underscore, so a later run
      // of blanks can still start a span: "a _b_c_ d" stays as it is.
      if (closing == runEnd + 1 || end == closing + 1) {
        pos = runEnd;
        continue;
      }
      out += line.substr(copied, pos - copied);
      out += ' ';
      out += color(Color::underline, line.substr(runEnd + 1, closing - runEnd - 1));
      out += ' ';
      copied = pos = end;
    }
    out += line.substr(copied);
    return out;
  }

  static std::size_t skipWhiteSpace(std::string_view line, std::size_t pos) {
    while (std::size_t n = whiteSpaceAt(line, pos)) pos += n;
    return pos;
  }

  bool colors_;
};

// Errors and warnings keep the same words either way, with a blank on both sides that becomes part
// of the coloured badge.
std::string_view markerOf(Kind kind, bool unicode) {
  switch (kind) {
    case Kind::error:
      return " ERROR ";
    case Kind::warn:
      return " WARN ";
    case Kind::info:
      return unicode ? "\u2139" : "i";
    case Kind::success:
      return unicode ? "\u2714" : "\u221a";
    case Kind::debug:
      return unicode ? "\u2699" : "D";
  }
  return "";
}

std::string richText(const ConsoleStyle& style, Kind kind, std::string_view tag, std::string_view text, int width,
                     std::string_view time) {
  auto color = [&](Color c, std::string_view part) { return style.colors ? paint(c, part) : std::string(part); };
  Highlighter highlight(style.colors);

  std::string_view marker = markerOf(kind, style.unicode);
  bool badge = kind == Kind::error || kind == Kind::warn;
  std::string head;
  switch (kind) {
    case Kind::error:
      // The black span ends with 39 and the background with 49, so the outer paint leaves the
      // inner codes untouched.
      head = color(Color::bgRed, color(Color::black, marker));
      break;
    case Kind::warn:
      head = color(Color::bgYellow, color(Color::black, marker));
      break;
    case Kind::info:
      head = color(Color::cyan, marker);
      break;
    case Kind::success:
      head = color(Color::green, marker);
      break;
    case Kind::debug:
      head = color(Color::grey, marker);
      break;
  }
  // Only the first line shares its row with the marker, tag and time. Without a line break lineEnd
  // is npos and substr takes the whole text.
  std::size_t lineEnd = text.find('\n');
  head += ' ';
  head += highlight(text.substr(0, lineEnd));

  std::string tail = color(Color::grey, tag);
  if (width != 0) {
    tail += ' ';
    tail += color(Color::grey, time);
  }

  std::string line;
  // Two columns stay unused at the right edge. At width 120, "hello" with its marker takes 7
  // columns and "cairnfield 10:42:07 AM" takes 22, which leaves 120 - 7 - 22 - 2 = 89 blanks.
  // Width 0 makes the result negative and so leads to the bracketed form.
  int freeSpace = width - displayWidth(head) - displayWidth(tail) - 2;
  if (freeSpace > 0 && width >= 80) {
    line = head;
    line.append(static_cast<std::size_t>(freeSpace), ' ');
    line += tail;
  } else {
    // The tail already holds grey spans; paint turns their closing codes back into grey, which
    // keeps the final bracket grey as well.
    line = color(Color::grey, "[" + tail + "]");
    line += ' ';
    line += head;
  }
  // A line break at the very end of the text yields one more, empty line, so it survives into the
  // output.
  while (lineEnd != std::string_view::npos) {
    std::size_t start = lineEnd + 1;
    lineEnd = text.find('\n', start);
    line += '\n';
    line += highlight(text.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start));
  }
  if (badge) line = "\n" + line + "\n";
  line += '\n';
  return line;
}

// The text goes in unchanged: quotes and underscores stay, and further lines get no prefix of
// their own.
std::string plainText(Kind kind, std::string_view tag, std::string_view text) {
  std::string line = "[";
  line += nameOf(kind);
  line += "] [";
  line += tag;
  line += "] ";
  line += text;
  line += '\n';
  return line;
}

}  // namespace

// Names must match exactly, so "DEBUG", " debug" and "4" all give the default. A kind prints when
// its own level is not above the selected one, so larger numbers let more through.
int levelFromName(std::string_view name) {
  if (name == "silent") return kSilentLevel;
  if (name == "fatal" || name == "error") return 0;
  if (name == "warn") return 1;
  if (name == "log") return 2;
  if (name == "info" || name == "success" || name == "fail" || name == "ready" || name == "start" || name == "box")
    return 3;
  if (name == "debug") return 4;
  if (name == "trace") return 5;
  if (name == "verbose") return kVerboseLevel;
  return kDefaultLevel;
}

ConsoleStyle ConsoleStyle::fromValues(const std::map<std::string, std::string>& values,
                                      const std::vector<std::string>& arguments, bool stdoutIsTerminal,
                                      std::string_view platform) {
  Environment env(values, platform);
  ConsoleStyle style;
  // plain has to be settled first, because it switches colours and symbols off whatever the other
  // variables say; FORCE_COLOR has no effect under CI=true. The level is independent of it.
  style.plain = isCiSystem(env) || isTestRun(env);
  style.colors = !style.plain && colorsSupported(env, arguments, stdoutIsTerminal, platform);
  style.unicode = !style.plain && unicodeSupported(env, platform);
  style.level = env.has("LOG_LEVEL") ? levelFromName(env.get("LOG_LEVEL")) : kDefaultLevel;
  return style;
}

ConsoleStyle ConsoleStyle::fromEnvironment(const std::vector<std::string>& arguments) {
  std::map<std::string, std::string> values;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    // The split is at the first '=', so "A=b=c" gives the value "b=c". emplace keeps the first
    // entry when a name occurs twice.
    values.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return fromValues(values, arguments, ::isatty(STDOUT_FILENO) != 0, host::currentPlatform().os);
}

std::unique_ptr<ConsoleSink> standardSink() { return std::make_unique<StandardSink>(); }

Console::Console(boost::asio::io_context& loop, ConsoleStyle style, std::unique_ptr<ConsoleSink> sink)
    : loop_(loop), style_(style), sink_(sink ? std::move(sink) : standardSink()) {}

// kSilentLevel is the smallest int, so no kind's level above it passes, errors included.
bool Console::prints(Kind kind) const { return levelOf(kind) <= style_.level; }

std::string Console::timeOfDay() {
  // The plain style never consults the sink's clock; a clock that throws gives the same empty
  // result.
  if (style_.plain) return {};
  try {
    return sink_->timeOfDay();
  } catch (...) {
    return {};
  }
}

void Console::print(Kind kind, std::string_view tag, std::string_view text, std::string_view time) noexcept {
  if (!prints(kind)) return;
  try {
    // Levels 0 and 1, which errors and warnings have, go to standard error.
    Stream stream = levelOf(kind) < 2 ? Stream::err : Stream::out;
    if (style_.plain) {
      sink_->write(stream, plainText(kind, tag, text));
    } else {
      // The width is asked for anew each time, so a resized terminal takes effect with the next
      // message. Width and text are complete before write begins, so a failure in either prints
      // nothing rather than half a message.
      sink_->write(stream, richText(style_, kind, tag, text, sink_->width(), time));
    }
  } catch (...) {
    // Printing never fails the caller.
  }
}

}  // namespace cairnfield::log
