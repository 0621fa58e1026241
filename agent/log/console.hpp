#pragma once
// The agent's console: the output style settled once at start and the writing of logger
// messages to standard output and standard error, in the plain or the rich style.

#include "agent/log/logger.hpp"

#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace cairnfield::log {

// Console level that prints nothing ("silent").
inline constexpr int kSilentLevel = std::numeric_limits<int>::min();
// Console level that prints every kind ("verbose").
inline constexpr int kVerboseLevel = std::numeric_limits<int>::max();
// Console level without a LOG_LEVEL setting: everything but debug.
inline constexpr int kDefaultLevel = 3;

// How the console writes, settled once at start.
struct ConsoleStyle {
  bool plain = false;   // "[kind] [tag] text" lines for CI systems and test runs
  bool colors = false;  // ANSI colours (rich style only)
  bool unicode = true;  // Unicode markers rather than their fallbacks (rich style only)
  int level = kDefaultLevel;

  // The style for this process: its environment, the agent's command-line arguments (for
  // --color and --no-color) and whether standard output is a terminal.
  static ConsoleStyle fromEnvironment(const std::vector<std::string>& arguments);
  // The same rule over explicit values; platform is an operating system's name (host::Platform's
  // os), whose case rule for variable names and whose console's colours and symbols apply.
  static ConsoleStyle fromValues(const std::map<std::string, std::string>& env,
                                 const std::vector<std::string>& arguments, bool stdoutIsTerminal,
                                 std::string_view platform);
};

// The level that a LOG_LEVEL value selects; any unknown value gives the default level.
int levelFromName(std::string_view name);

// The two output streams: standard output and standard error.
enum class Stream { out, err };

// Where the console's text goes, and what it knows of the terminal and the clock.
class ConsoleSink {
 public:
  virtual ~ConsoleSink() = default;
  // Writes the whole text to the stream as one write; never throws.
  virtual void write(Stream stream, std::string_view text) = 0;
  // Columns of the terminal on standard output, 0 when standard output is not a terminal.
  virtual int width() = 0;
  // The local time of day in the locale's time format with hours, minutes and seconds.
  virtual std::string timeOfDay() = 0;
};

// The process's own sink: file descriptors 1 and 2, the terminal size of descriptor 1 and the
// locale of LC_ALL, LC_TIME or LANG for the time of day.
std::unique_ptr<ConsoleSink> standardSink();

// Writes logger messages in the console's style. The event loop runs the repeat-suppression
// timers of the loggers made for this console; it must outlive the console and its loggers.
class Console {
 public:
  Console(boost::asio::io_context& loop, ConsoleStyle style, std::unique_ptr<ConsoleSink> sink = standardSink());
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // The style settled at start.
  const ConsoleStyle& style() const { return style_; }
  // The event loop that runs the loggers' timers.
  boost::asio::io_context& loop() const { return loop_; }

  // Whether messages of the kind pass the console's level.
  bool prints(Kind kind) const;

  // The time of day to stamp on a message now; empty in the plain style, which shows none.
  std::string timeOfDay();

  // Writes one message of a logger with the given tag, already formatted into one text,
  // stamped with the time of day, to the kind's stream in one write. Never throws.
  void print(Kind kind, std::string_view tag, std::string_view text, std::string_view time) noexcept;

 private:
  boost::asio::io_context& loop_;
  ConsoleStyle style_;
  std::unique_ptr<ConsoleSink> sink_;
};

}  // namespace cairnfield::log
