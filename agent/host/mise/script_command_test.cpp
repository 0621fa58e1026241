#include "agent/host/mise/script_command.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace cairnfield::mise {
namespace {

TEST(ScriptCommand, QuotesWordsThatTheShellWouldSplitOrExpand) {
  const struct {
    std::string word;
    std::string posix;
    std::string windows;
  } cases[] = {
      {"/home/a/.config/cairnfield/mise/mise/bin/mise", "/home/a/.config/cairnfield/mise/mise/bin/mise",
       "/home/a/.config/cairnfield/mise/mise/bin/mise"},
      {"node@20", "node@20", "node@20"},
      {"/home/a b/mise", "'/home/a b/mise'", "\"/home/a b/mise\""},
      {"node@$(rm -rf ~);x", "'node@$(rm -rf ~);x'", "\"node@$(rm -rf ~);x\""},
      {"it's", "'it'\\''s'", "\"it's\""},
      {"", "''", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shellQuote(c.word, "linux"), c.posix) << c.word;
    EXPECT_EQ(shellQuote(c.word, "win32"), c.windows) << c.word;
  }
  for (const char* word : {"node@%PATH%", "node@1\"&calc", "node@1\r\nx"}) {
    EXPECT_THROW(shellQuote(word, "win32"), std::invalid_argument) << word;
    EXPECT_NO_THROW(shellQuote(word, "linux")) << word;
  }
}

TEST(ScriptCommand, RunsTheScriptThroughTheToolManagerWithTheProjectsTools) {
  const std::string mise = "/home/a/.config/cairnfield/mise/mise/bin/mise";
  const struct {
    std::string binary;
    bool useMiseFile;
    std::string tools;
    std::string line;
  } cases[] = {
      {mise, false, "", mise + " x -- ./build.sh"},
      {mise, false, "node 20\nterraform 1.7\n", mise + " x node@20 terraform@1.7 -- ./build.sh"},
      {mise, false, "node 20 # lts\n# comment\nterraform 1.7 1.6\n", mise + " x node@20 -- ./build.sh"},
      {mise, false, "core:node 20\n", mise + " x -- ./build.sh"},
      {mise, true, "node 20\n", mise + " x -- ./build.sh"},
      {"/home/a b/mise", false, "node path:/x;y\n", "'/home/a b/mise' x 'node@path:/x;y' -- ./build.sh"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toolCommandLine(c.binary, c.useMiseFile, c.tools, "./build.sh", "linux"), c.line) << c.tools;
  }
}

}  // namespace
}  // namespace cairnfield::mise
