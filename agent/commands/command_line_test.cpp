#include "agent/commands/command_line.hpp"

#include "agent/commands/help_text.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace cairnfield::cli {

// Found by argument-dependent lookup, hence outside the unnamed namespace.
static void PrintTo(const Outcome& outcome, std::ostream* out) {
  static constexpr const char* kKinds[] = {"printHelp", "printVersion", "run"};
  const std::string_view word = commandWord(outcome.command);
  *out << kKinds[outcome.kind] << " " << (word.empty() ? "daemon" : word) << " text "
       << ::testing::PrintToString(outcome.text);
}

namespace {

Outcome help(Command command) { return {Outcome::printHelp, command, helpText(command, 80) + "\n"}; }
Outcome version(Command command) { return {Outcome::printVersion, command, "0.0.0\n"}; }
Outcome run(Command command) { return {Outcome::run, command, ""}; }

TEST(Dispatch, ChoosesHelpVersionOrCommand) {
  struct Case {
    std::vector<std::string> arguments;
    Outcome expected;
  };
  const Case cases[] = {
      {{}, run(Command::daemon)},
      // Unknown words and options, short forms included, are ignored.
      {{"login"}, run(Command::daemon)},
      {{"foo", "setup"}, run(Command::daemon)},
      {{"-h"}, run(Command::daemon)},
      {{"-v"}, run(Command::daemon)},
      {{"--verbose", "-", "whoami", "--unknown=1"}, run(Command::whoami)},
      {{"Setup"}, run(Command::daemon)},
      {{"setup", "whoami"}, run(Command::setup)},
      {{"whoami"}, run(Command::whoami)},
      // "help" counts only as the last plain word.
      {{"help"}, help(Command::daemon)},
      {{"setup", "help"}, help(Command::setup)},
      {{"whoami", "help", "--version"}, help(Command::whoami)},
      {{"help", "setup"}, run(Command::daemon)},
      {{"help", "help"}, help(Command::daemon)},
      {{"foo", "--help"}, help(Command::daemon)},
      {{"--help", "whoami"}, help(Command::whoami)},
      // The version applies whatever the command; help wins over it.
      {{"whoami", "--version"}, version(Command::whoami)},
      {{"--version"}, version(Command::daemon)},
      {{"--help", "--version"}, help(Command::daemon)},
      // After "--" every word is a plain word.
      {{"--", "whoami"}, run(Command::whoami)},
      {{"--", "--help"}, run(Command::daemon)},
      {{"--", "--version", "setup"}, run(Command::daemon)},
      {{"setup", "--", "help"}, help(Command::setup)},
      {{"--", "--", "setup"}, run(Command::daemon)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dispatch(c.arguments, "0.0.0", 80), c.expected) << ::testing::PrintToString(c.arguments);
  }
}

TEST(Dispatch, LaysHelpOutAtTheGivenWidth) {
  EXPECT_EQ(dispatch({"setup", "--help"}, "0.0.0", 40).text, helpText(Command::setup, 40) + "\n");
  EXPECT_EQ(dispatch({"--help"}, "0.0.0", kNoWrap).text, helpText(Command::daemon, kNoWrap) + "\n");
}

TEST(FailureReport, IsTheRunningCommandsHelpThenTheErrorWithItsCauses) {
  try {
    try {
      try {
        throw std::runtime_error("connect ECONNREFUSED 127.0.0.1:9");
      } catch (...) {
        std::throw_with_nested(std::runtime_error("fetch failed"));
      }
    } catch (...) {
      std::throw_with_nested(std::runtime_error("Device login failed"));
    }
  } catch (const std::exception& error) {
    EXPECT_EQ(failureReport(Command::setup, error, 80),
              "cairnfield setup\n"
              "\n"
              "setup this machine, ensure its prerequisites are installed, then register it\n"
              "with the Cairnfield server\n"
              "\n"
              "Options:\n"
              "  --version  Show version number                                       [boolean]\n"
              "  --help     Show help                                                 [boolean]\n"
              "\n"
              "Device login failed\n"
              "fetch failed\n"
              "connect ECONNREFUSED 127.0.0.1:9\n");
    EXPECT_EQ(failureReport(Command::setup, std::current_exception(), 80), failureReport(Command::setup, error, 80));
  }
}

TEST(FailureReport, DaemonShowsTheMainHelpAndOddErrorsStillReadSensibly) {
  const std::string mainHelp = helpText(Command::daemon, 60) + "\n\n";
  EXPECT_EQ(failureReport(Command::daemon, std::runtime_error("Cannot read state file"), 60),
            mainHelp + "Cannot read state file\n");
  EXPECT_EQ(failureReport(Command::daemon, std::make_exception_ptr(42), 60), mainHelp + "Unknown Error\n");
  EXPECT_EQ(failureReport(Command::daemon, std::exception_ptr(), 60), mainHelp + "Unknown Error\n");
  try {
    try {
      throw 42;
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (const std::exception& error) {
    EXPECT_EQ(failureReport(Command::daemon, error, 60), mainHelp + "outer\nUnknown Error\n");
  }
  // A nested_exception made outside a handler carries no cause.
  struct Detached : std::runtime_error, std::nested_exception {
    Detached() : std::runtime_error("detached") {}
  };
  EXPECT_EQ(failureReport(Command::daemon, Detached(), 60), mainHelp + "detached\n");
}

}  // namespace
}  // namespace cairnfield::cli
