/*
 * Sorts the typed arguments into a command, the help and version flags, and what is left for the
 * command. dispatch calls select and turns its result into an Outcome; a command can later pass
 * its arguments to splitArguments, which applies the same rule for "-" and "--". failureReport
 * builds the text for a failed command from its help and the error's cause chain.
 */
#include "agent/commands/command_line.hpp"

#include "agent/base/describe_error.hpp"
#include "agent/commands/help_text.hpp"

#include <algorithm>

namespace cairnfield::cli {
namespace {

constexpr std::string_view kHelpWord = "help";
// The daemon is left out because its word is empty: an empty argument would match it and be
// dropped from the arguments.
constexpr Command kNamedCommands[] = {Command::whoami, Command::setup, Command::login, Command::status, Command::logs};

// The command's help, an empty line, then the messages of the error's cause chain, one per line.
std::string reportWith(Command command, int width, const std::vector<std::string>& causes) {
  std::string text = helpText(command, width) + "\n\n";
  for (const std::string& cause : causes) {
    text += cause;
    text += '\n';
  }
  return text;
}

}  // namespace

std::string_view commandWord(Command command) {
  switch (command) {
    case Command::whoami:
      return "whoami";
    case Command::setup:
      return "setup";
    case Command::login:
      return "login";
    case Command::status:
      return "status";
    case Command::logs:
      return "logs";
    case Command::daemon:
      break;
  }
  return "";
}

Selection select(const std::vector<std::string>& arguments) {
  Selection selection;
  std::vector<std::size_t> words;  // positions of the plain words
  // Arguments are marked by position, not by value, so in "setup setup" only the first is taken as
  // the command word.
  std::vector<bool> forCommand(arguments.size(), true);
  bool optionsEnded = false;
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    const std::string& argument = arguments[at];
    // Checked before "--" itself, so a second "--" is a plain word. A lone "-" counts as an
    // option.
    if (optionsEnded || !argument.starts_with('-')) {
      words.push_back(at);
    } else if (argument == "--") {
      // The mark stays true: the command needs the "--" to split its arguments the same way.
      optionsEnded = true;
    } else if (argument == "--help") {
      selection.help = true;
      forCommand[at] = false;
    } else if (argument == "--version") {
      selection.version = true;
      forCommand[at] = false;
    }
  }
  // Must come before the command lookup: for a lone "help" it empties `words`, and the daemon
  // stays selected.
  if (!words.empty() && arguments[words.back()] == kHelpWord) {
    forCommand[words.back()] = false;
    words.pop_back();
    selection.help = true;
  }
  if (!words.empty()) {
    for (Command command : kNamedCommands) {
      // The command words all differ, so at most one command matches and the loop needs no break.
      if (arguments[words.front()] != commandWord(command)) continue;
      selection.command = command;
      forCommand[words.front()] = false;
    }
  }
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    if (forCommand[at]) selection.arguments.push_back(arguments[at]);
  }
  return selection;
}

bool CommandArguments::has(std::string_view option) const {
  return std::find(options.begin(), options.end(), option) != options.end();
}

CommandArguments splitArguments(const std::vector<std::string>& arguments) {
  CommandArguments split;
  bool optionsEnded = false;
  for (const std::string& argument : arguments) {
    if (optionsEnded || !argument.starts_with('-')) {
      split.words.push_back(argument);
    } else if (argument == "--") {
      // Only the first "--" is dropped; "-- a --" gives the words "a" and "--".
      optionsEnded = true;
    } else {
      split.options.push_back(argument);
    }
  }
  return split;
}

Outcome dispatch(const std::vector<std::string>& arguments, std::string_view version, int width) {
  const Selection selection = select(arguments);
  // Help is tested before the version, which is what lets it win when both are given.
  if (selection.help) return {Outcome::printHelp, selection.command, helpText(selection.command, width) + "\n", {}};
  if (selection.version) return {Outcome::printVersion, selection.command, std::string(version) + "\n", {}};
  return {Outcome::run, selection.command, "", selection.arguments};
}

std::string failureReport(Command command, const std::exception& error, int width) {
  return reportWith(command, width, causeChain(error));
}

// Takes the pointer so that thrown values that are not a std::exception can be reported as well.
std::string failureReport(Command command, const std::exception_ptr& error, int width) {
  return reportWith(command, width, causeChain(error));
}

}  // namespace cairnfield::cli
