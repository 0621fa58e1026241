#include "agent/commands/command_line.hpp"

#include "agent/commands/help_text.hpp"

namespace cairnfield::cli {
namespace {

constexpr std::string_view kHelpWord = "help";
constexpr Command kNamedCommands[] = {Command::whoami, Command::setup};

// The exception's message, then each nested cause's message, one per line.
void appendErrorText(const std::exception& error, std::string& text);

void appendErrorText(const std::exception_ptr& error, std::string& text) {
  if (error == nullptr) {
    text += "Unknown Error\n";
    return;
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    appendErrorText(e, text);
  } catch (...) {
    text += "Unknown Error\n";
  }
}

void appendErrorText(const std::exception& error, std::string& text) {
  text += error.what();
  text += '\n';
  const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
  // A nested_exception made outside a handler holds no cause; rethrowing it would terminate.
  if (nested != nullptr && nested->nested_ptr() != nullptr) appendErrorText(nested->nested_ptr(), text);
}

std::string reportWith(Command command, int width, const std::string& errorText) {
  return helpText(command, width) + "\n\n" + errorText;
}

}  // namespace

std::string_view commandWord(Command command) {
  switch (command) {
    case Command::whoami:
      return "whoami";
    case Command::setup:
      return "setup";
    case Command::daemon:
      break;
  }
  return "";
}

Selection select(const std::vector<std::string>& arguments) {
  Selection selection;
  std::vector<std::string_view> words;
  bool optionsEnded = false;
  for (const std::string& argument : arguments) {
    if (optionsEnded || !argument.starts_with('-')) {
      words.push_back(argument);
    } else if (argument == "--") {
      optionsEnded = true;
    } else if (argument == "--help") {
      selection.help = true;
    } else if (argument == "--version") {
      selection.version = true;
    }
  }
  if (!words.empty() && words.back() == kHelpWord) {
    words.pop_back();
    selection.help = true;
  }
  if (!words.empty()) {
    for (Command command : kNamedCommands) {
      if (words.front() == commandWord(command)) selection.command = command;
    }
  }
  return selection;
}

Outcome dispatch(const std::vector<std::string>& arguments, std::string_view version, int width) {
  const Selection selection = select(arguments);
  if (selection.help) return {Outcome::printHelp, selection.command, helpText(selection.command, width) + "\n"};
  if (selection.version) return {Outcome::printVersion, selection.command, std::string(version) + "\n"};
  return {Outcome::run, selection.command, ""};
}

std::string failureReport(Command command, const std::exception& error, int width) {
  std::string errorText;
  appendErrorText(error, errorText);
  return reportWith(command, width, errorText);
}

std::string failureReport(Command command, const std::exception_ptr& error, int width) {
  std::string errorText;
  appendErrorText(error, errorText);
  return reportWith(command, width, errorText);
}

}  // namespace cairnfield::cli
