/*
 * Checks the path from an argument list to an Outcome, the splitting of a command's own arguments,
 * and the report for a failed command. The dispatch table compares whole Outcomes, so each row
 * fixes the kind, the command, the text and the arguments left over. Help texts are mostly taken
 * from helpText itself, so a change of wording touches only the one report that is spelled out in
 * full.
 */
#include "agent/commands/command_line.hpp"

#include "agent/commands/help_text.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace cairnfield::cli {

// Found by argument-dependent lookup, hence outside the unnamed namespace.
static void PrintTo(const Outcome& outcome, std::ostream* out) {
  // The names follow the order of Outcome::Kind, whose value is the index; a kind added there
  // needs its name at the same place here.
  static constexpr const char* kKinds[] = {"printHelp", "printVersion", "run"};
  const std::string_view word = commandWord(outcome.command);
  *out << kKinds[outcome.kind] << " " << (word.empty() ? "daemon" : word) << " text "
       << ::testing::PrintToString(outcome.text) << " arguments " << ::testing::PrintToString(outcome.arguments);
}

namespace {

// Help and version carry no arguments, even when the call had others: "status --json --version"
// expects an empty list. The width 80 and the version 0.0.0 must match what the loop below passes
// to dispatch.
Outcome help(Command command) { return {Outcome::printHelp, command, helpText(command, 80) + "\n", {}}; }
Outcome version(Command command) { return {Outcome::printVersion, command, "0.0.0\n", {}}; }
// The text is empty for a run, as the command's handler does the writing.
Outcome run(Command command, std::vector<std::string> arguments = {}) {
  return {Outcome::run, command, "", std::move(arguments)};
}

TEST(Dispatch, ChoosesHelpVersionOrCommand) {
  struct Case {
    std::vector<std::string> arguments;
    Outcome expected;
  };
  // The first plain word alone decides: "foo setup" runs the daemon because "foo" is no command,
  // and both words are passed on. In "--verbose - whoami --unknown=1" the three others begin with
  // "-", so "whoami" is the first plain word and is the only one removed.
  const Case cases[] = {
      {{}, run(Command::daemon)},
      // Unknown words and options, short forms included, are ignored; the command gets them.
      {{"foo", "setup"}, run(Command::daemon, {"foo", "setup"})},
      {{"-h"}, run(Command::daemon, {"-h"})},
      {{"-v"}, run(Command::daemon, {"-v"})},
      {{"--verbose", "-", "whoami", "--unknown=1"}, run(Command::whoami, {"--verbose", "-", "--unknown=1"})},
      {{"Setup"}, run(Command::daemon, {"Setup"})},
      {{"Logs"}, run(Command::daemon, {"Logs"})},
      {{"setup", "whoami"}, run(Command::setup, {"whoami"})},
      {{"whoami"}, run(Command::whoami)},
      {{"login"}, run(Command::login)},
      {{"login", "status"}, run(Command::login, {"status"})},
      // Every argument but the command word, --help, --version and a last "help" goes to the command.
      {{"status", "--json"}, run(Command::status, {"--json"})},
      {{"--json", "status"}, run(Command::status, {"--json"})},
      {{"logs", "web", "--follow", "--build"}, run(Command::logs, {"web", "--follow", "--build"})},
      {{"logs", "--", "-odd-name"}, run(Command::logs, {"--", "-odd-name"})},
      {{"logs", "help", "web"}, run(Command::logs, {"help", "web"})},
      {{"logs", "web", "help"}, help(Command::logs)},
      {{"logs", "--help", "web"}, help(Command::logs)},
      {{"status", "--json", "--version"}, version(Command::status)},
      // "help" counts only as the last plain word.
      {{"help"}, help(Command::daemon)},
      {{"setup", "help"}, help(Command::setup)},
      {{"whoami", "help", "--version"}, help(Command::whoami)},
      {{"help", "setup"}, run(Command::daemon, {"help", "setup"})},
      {{"help", "logs"}, run(Command::daemon, {"help", "logs"})},
      {{"help", "help"}, help(Command::daemon)},
      {{"foo", "--help"}, help(Command::daemon)},
      {{"--help", "whoami"}, help(Command::whoami)},
      // The version applies whatever the command; help wins over it.
      {{"whoami", "--version"}, version(Command::whoami)},
      {{"--version"}, version(Command::daemon)},
      {{"--help", "--version"}, help(Command::daemon)},
      // After "--" every word is a plain word.
      {{"--", "whoami"}, run(Command::whoami, {"--"})},
      {{"--", "--help"}, run(Command::daemon, {"--", "--help"})},
      {{"--", "--version", "setup"}, run(Command::daemon, {"--", "--version", "setup"})},
      {{"setup", "--", "help"}, help(Command::setup)},
      {{"--", "--", "setup"}, run(Command::daemon, {"--", "--", "setup"})},
  };
  for (const Case& c : cases) {
    // The arguments are printed on a mismatch, since the rows have no names.
    EXPECT_EQ(dispatch(c.arguments, "0.0.0", 80), c.expected) << ::testing::PrintToString(c.arguments);
  }
}

TEST(SplitArguments, SeparatesOptionsFromWordsByTheSameRule) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> words;
    std::vector<std::string> options;
  };
  // In the last row "-y" and the second "--" come after the first "--", so both are words, and
  // only "-x" is an option.
  const Case cases[] = {
      {{}, {}, {}},
      {{"web", "--build", "--follow"}, {"web"}, {"--build", "--follow"}},
      {{"--", "--build"}, {"--build"}, {}},
      {{"-x", "web", "--", "-y", "--"}, {"web", "-y", "--"}, {"-x"}},
  };
  for (const Case& c : cases) {
    const CommandArguments split = splitArguments(c.arguments);
    EXPECT_EQ(split.words, c.words) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(split.options, c.options) << ::testing::PrintToString(c.arguments);
  }
  // has compares the whole argument, so "--build=1" is not found under "--build". "--follow" was
  // given, but after "--", which makes it a word.
  const CommandArguments split = splitArguments({"--build=1", "--", "--follow"});
  EXPECT_FALSE(split.has("--build"));
  EXPECT_FALSE(split.has("--follow")) << "a word after --";
  EXPECT_TRUE(split.has("--build=1"));
}

TEST(Dispatch, LaysHelpOutAtTheGivenWidth) {
  // A width other than 80 shows that dispatch hands its own argument on to helpText; the line
  // break is the one dispatch adds.
  EXPECT_EQ(dispatch({"setup", "--help"}, "0.0.0", 40).text, helpText(Command::setup, 40) + "\n");
  EXPECT_EQ(dispatch({"--help"}, "0.0.0", kNoWrap).text, helpText(Command::daemon, kNoWrap) + "\n");
}

TEST(FailureReport, IsTheRunningCommandsHelpThenTheErrorWithItsCauses) {
  try {
    try {
      try {
        // Each catch block below wraps the error it is handling, so the innermost message ends up
        // last in the chain and the report lists them from the outside in.
        throw std::runtime_error("connect ECONNREFUSED 127.0.0.1:9");
      } catch (...) {
        std::throw_with_nested(std::runtime_error("fetch failed"));
      }
    } catch (...) {
      std::throw_with_nested(std::runtime_error("Device login failed"));
    }
  } catch (const std::exception& error) {
    // Written out in full to fix the layout: the help for setup at width 80, one empty line, then
    // one line per cause.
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
    // Inside the handler, std::current_exception refers to the same error, so both overloads must
    // give the same report.
    EXPECT_EQ(failureReport(Command::setup, std::current_exception(), 80), failureReport(Command::setup, error, 80));
  }
}

TEST(FailureReport, DaemonShowsTheMainHelpAndOddErrorsStillReadSensibly) {
  const std::string mainHelp = helpText(Command::daemon, 60) + "\n\n";
  EXPECT_EQ(failureReport(Command::daemon, std::runtime_error("Cannot read state file"), 60),
            mainHelp + "Cannot read state file\n");
  // An int has no message to show, so the fixed text stands in for it.
  EXPECT_EQ(failureReport(Command::daemon, std::make_exception_ptr(42), 60), mainHelp + "Unknown Error\n");
  // A null pointer holds no error at all and must be reported the same way, not rethrown.
  EXPECT_EQ(failureReport(Command::daemon, std::exception_ptr(), 60), mainHelp + "Unknown Error\n");
  try {
    try {
      // The int becomes the nested cause of "outer", so the chain has to cope with a non-standard
      // error below the top level as well.
      throw 42;
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (const std::exception& error) {
    EXPECT_EQ(failureReport(Command::daemon, error, 60), mainHelp + "outer\nUnknown Error\n");
  }
  // A nested_exception made outside a handler carries no cause.
  struct Detached : std::runtime_error, std::nested_exception {
    // The default std::nested_exception stores the exception being handled at that moment, which
    // is none here, so its pointer is null.
    Detached() : std::runtime_error("detached") {}
  };
  // Calling rethrow_nested on a null cause ends the process through std::terminate, so the chain
  // has to stop after "detached".
  EXPECT_EQ(failureReport(Command::daemon, Detached(), 60), mainHelp + "detached\n");
}

}  // namespace
}  // namespace cairnfield::cli
