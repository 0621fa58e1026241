#pragma once
// The agent's command line: from the words the user typed to help, the version or one of the
// agent's commands. Unknown words and options are ignored; nothing here ever reports an error.

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace cairnfield::cli {

// The agent's commands in the order help lists them; the daemon is the default command.
enum class Command { whoami, setup, login, status, logs, daemon };

// The word that names a command on the command line; empty for the daemon, which has none.
std::string_view commandWord(Command command);

// What a call asks for: the selected command, whether "--help" or "--version" was given, and the
// arguments left for the command.
struct Selection {
  Command command = Command::daemon;
  bool help = false;
  bool version = false;
  // Every argument in the order given but the command word, "--help", "--version" and a last
  // plain word "help"; a "--" stays, so that the command splits them by the same rule.
  std::vector<std::string> arguments;

  friend bool operator==(const Selection&, const Selection&) = default;
};

// The selection of an argument list: words beginning with "-" are options until "--", the rest
// plain words; a last plain word "help" counts as "--help"; the first plain word selects a
// command when it equals a command word exactly, the daemon otherwise.
Selection select(const std::vector<std::string>& arguments);

// What the process does for an argument list: write `text` to standard output and exit with
// status 0 (help or version), or run `command`'s handler with `arguments` (text empty).
struct Outcome {
  enum Kind { printHelp, printVersion, run };
  Kind kind = run;
  Command command = Command::daemon;
  std::string text;
  // The selection's arguments for the command; empty unless it runs.
  std::vector<std::string> arguments;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// A command's arguments split by the command line's rule: options (beginning with "-", up to a
// "--") and plain words, each in the order given.
struct CommandArguments {
  std::vector<std::string> words;
  std::vector<std::string> options;

  // True when `option` was given, exactly as written.
  bool has(std::string_view option) const;
};

// Splits `arguments` (a selection's) into plain words and options; a "--" itself is dropped.
CommandArguments splitArguments(const std::vector<std::string>& arguments);

// The outcome of an argument list: help (laid out at `width`, see helpText) wins over the
// version text (`version` and a line break), which wins over running the selected command.
Outcome dispatch(const std::vector<std::string>& arguments, std::string_view version, int width);

// The text for standard error when `command`'s handler failed with an error it did not handle:
// the command's help (the main help for the daemon), an empty line, then the messages of the
// error's cause chain (causeChain: its own, then each nested cause's), each on a line of its own.
std::string failureReport(Command command, const std::exception& error, int width);

// As above for an error held in an exception pointer; a non-standard error reads "Unknown Error".
std::string failureReport(Command command, const std::exception_ptr& error, int width);

}  // namespace cairnfield::cli
