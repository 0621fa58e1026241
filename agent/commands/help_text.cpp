#include "agent/commands/help_text.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <span>
#include <vector>

#include <sys/ioctl.h>
#include <unistd.h>

namespace cairnfield::cli {
namespace {

constexpr std::string_view kProgramName = "cairnfield";

struct OptionInfo {
  std::string_view name;
  std::string_view description;
};

// The options of every command, in the order help lists them.
constexpr std::array kOptions{
    OptionInfo{"--version", "Show version number"},
    OptionInfo{"--help", "Show help"},
};

constexpr std::array kStatusOptions{
    OptionInfo{"--json", "Print one JSON document instead of the table"},
};

constexpr std::array kLogsOptions{
    OptionInfo{"--build", "Print the log of the latest build instead, failed or not"},
    OptionInfo{"--follow", "Keep printing as the log grows, until Ctrl-C"},
};

struct CommandInfo {
  Command command;
  std::string_view description;
  // What follows the command word in its own usage line, such as " <project>".
  std::string_view operands = "";
  // The command's own options, listed after those of every command.
  std::span<const OptionInfo> options = {};
  // A paragraph of the command's own help after the description, on what its operands stand for.
  std::string_view details = "";
};

constexpr std::array kCommands{
    CommandInfo{Command::whoami, "print the currently authenticated user"},
    CommandInfo{Command::setup,
                "setup this machine, ensure its prerequisites are installed, then register it with the "
                "Cairnfield server"},
    CommandInfo{Command::login, "sign in to the Cairnfield server and save the session"},
    CommandInfo{Command::status, "show the daemon, the web server and every project's state", "", kStatusOptions},
    CommandInfo{Command::logs, "print a project's application log or latest build log", " <project>", kLogsOptions,
                "<project> is the project's name, or its id; a project that is no longer assigned has only "
                "its id."},
    CommandInfo{Command::daemon, "run the daemon and keep assignments fresh via heartbeats"},
};

// One line of a two-column section: name, description and an optional right-aligned annotation.
struct Entry {
  std::string name;
  std::string_view description;
  std::string_view annotation;
};

const CommandInfo& infoOf(Command command) {
  return *std::find_if(kCommands.begin(), kCommands.end(),
                       [command](const CommandInfo& info) { return info.command == command; });
}

std::string usageOf(Command command) {
  std::string usage(kProgramName);
  if (!commandWord(command).empty()) {
    usage += ' ';
    usage += commandWord(command);
  }
  return usage;
}

// Greedy word wrap to `width` columns; a word longer than a line is cut into pieces of `width`.
std::vector<std::string> wrapWords(std::string_view text, std::size_t width) {
  std::vector<std::string> lines(1);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    std::string& line = lines.back();
    if (!line.empty() && line.size() + 1 + word.size() <= width) {
      line += ' ';
      line += word;
      continue;
    }
    if (!line.empty()) lines.emplace_back();
    while (word.size() > width) {
      lines.back() = std::string(word.substr(0, width));
      lines.emplace_back();
      word.remove_prefix(width);
    }
    lines.back() = std::string(word);
  }
  return lines;
}

class Layout {
 public:
  explicit Layout(int width) : width_(width) {}

  // A paragraph on its own lines, wrapped to the full width; an empty text is an empty line.
  void paragraph(std::string_view text) {
    if (!wraps()) {
      lines_.emplace_back(text);
      return;
    }
    for (std::string& line : wrapWords(text, static_cast<std::size_t>(width_))) lines_.push_back(std::move(line));
  }

  // A heading, then the entries with their descriptions aligned in a common column.
  void section(std::string_view heading, const std::vector<Entry>& entries) {
    lines_.emplace_back(heading);
    std::size_t longest = 0;
    for (const Entry& entry : entries) longest = std::max(longest, entry.name.size());
    // Two blanks before and after the longest name.
    std::size_t column = longest + 4;
    if (wraps()) column = std::min(column, static_cast<std::size_t>(width_ / 2 + 4));
    for (const Entry& entry : entries) wraps() ? wrappedEntry(entry, column) : unwrappedEntry(entry, column);
  }

  // The lines joined by line breaks, with trailing blanks and trailing empty lines removed.
  std::string text() && {
    std::string text;
    for (std::string& line : lines_) {
      trimEnd(line);
      text += line;
      text += '\n';
    }
    text.erase(text.find_last_not_of('\n') + 1);
    return text;
  }

 private:
  bool wraps() const { return width_ > 0; }

  static void trimEnd(std::string& line) { line.erase(line.find_last_not_of(' ') + 1); }

  void unwrappedEntry(const Entry& entry, std::size_t column) {
    std::string line = "  " + entry.name;
    line.resize(column, ' ');
    line += entry.description;
    if (!entry.annotation.empty()) {
      line += "  ";
      line += entry.annotation;
    }
    lines_.push_back(std::move(line));
  }

  void wrappedEntry(const Entry& entry, std::size_t column) {
    const auto width = static_cast<std::size_t>(width_);
    // Columns narrower than one character still take one, so that absurdly narrow terminals get
    // overlong lines rather than no text.
    std::vector<std::string> names = wrapWords(entry.name, std::max<std::size_t>(column - 4, 1));
    std::vector<std::string> descriptions =
        wrapWords(entry.description, width > column ? width - column : std::size_t{1});
    const std::size_t rows = std::max(names.size(), descriptions.size());
    std::vector<std::string> block;
    for (std::size_t row = 0; row < rows; ++row) {
      std::string line = "  ";
      if (row < names.size()) line += names[row];
      if (row < descriptions.size() && !descriptions[row].empty()) {
        line.resize(std::max(line.size(), column), ' ');
        line += descriptions[row];
      }
      trimEnd(line);
      block.push_back(std::move(line));
    }
    if (!entry.annotation.empty()) {
      const std::size_t start = width > entry.annotation.size() ? width - entry.annotation.size() : 0;
      if (block.back().size() > start) block.emplace_back();
      block.back().resize(start, ' ');
      block.back() += entry.annotation;
    }
    for (std::string& line : block) lines_.push_back(std::move(line));
  }

  int width_;
  std::vector<std::string> lines_;
};

void optionsSection(Layout& layout, std::span<const OptionInfo> ownOptions) {
  std::vector<Entry> entries;
  for (const OptionInfo& option : kOptions)
    entries.push_back({std::string(option.name), option.description, "[boolean]"});
  for (const OptionInfo& option : ownOptions) {
    entries.push_back({std::string(option.name), option.description, "[boolean]"});
  }
  layout.section("Options:", entries);
}

}  // namespace

std::string helpText(Command command, int width) {
  Layout layout(width);
  const CommandInfo& info = infoOf(command);
  if (command == Command::daemon) {
    layout.paragraph(std::string(kProgramName).append(" [command]"));
    layout.paragraph("");
    std::vector<Entry> entries;
    for (const CommandInfo& entry : kCommands) {
      entries.push_back(
          {usageOf(entry.command), entry.description, entry.command == Command::daemon ? "[default]" : ""});
    }
    layout.section("Commands:", entries);
  } else {
    layout.paragraph(usageOf(info.command).append(info.operands));
    layout.paragraph("");
    layout.paragraph(info.description);
    if (!info.details.empty()) {
      layout.paragraph("");
      layout.paragraph(info.details);
    }
  }
  layout.paragraph("");
  optionsSection(layout, info.options);
  return std::move(layout).text();
}

int helpWidth() {
  const char* noWrap = std::getenv(kNoWrapVariable);
  if (noWrap != nullptr && std::string_view(noWrap) != "" && std::string_view(noWrap) != "0") return kNoWrap;
  winsize size{};
  // Fails with ENOTTY when standard output is a file or a pipe.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return std::min<int>(size.ws_col, kMaxHelpWidth);
  }
  return kMaxHelpWidth;
}

}  // namespace cairnfield::cli
