/*
 * Compares whole command lines for both ways of naming tools and for both quoting styles. The tool
 * texts pass through the real parser, so its skipped lines show here as missing words.
 */
#include "agent/host/mise/script_command.hpp"

#include "agent/platform/platform.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace cairnfield::mise {
namespace {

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
  // "terraform 1.7 1.6" names two versions and "core:node" has a colon, so neither yields a word.
  // With the mise file in use, even a valid "node 20" is left out. A blank in the binary path or a
  // ";" in a version brings on quotes; plain words stay bare.
  for (const auto& c : cases) {
    EXPECT_EQ(toolCommandLine(c.binary, c.useMiseFile, c.tools, "./build.sh", host::kLinux), c.line) << c.tools;
  }
  // The words are quoted for the shell of the system given.
  EXPECT_EQ(toolCommandLine("C:\\Users\\a b\\mise.exe", false, "node 20\n", "npm run build", host::kWindows),
            "\"C:\\Users\\a b\\mise.exe\" x node@20 -- npm run build");
  // The Windows command interpreter expands %PATH% even inside double quotes, so the word is
  // refused rather than quoted.
  EXPECT_THROW(toolCommandLine(mise, false, "node %PATH%\n", "x", host::kWindows), std::invalid_argument);
}

}  // namespace
}  // namespace cairnfield::mise
