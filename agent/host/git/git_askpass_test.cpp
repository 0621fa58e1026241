/*
 * Checks the askpass script's name, text and creation on disk. The operating system is passed as
 * an argument, so one machine can check the Windows text as well as the Unix one.
 */
#include "agent/host/git/git_askpass.hpp"

#include "agent/platform/platform.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace cairnfield::git {
namespace {

using cairnfield::testing::readFile;

TEST(GitAskpassTest, ScriptPrintsTheTokenWithTheSystemsLineEnds) {
  EXPECT_EQ(askpassFileName(host::kWindows), "git-askpass.cmd");
  EXPECT_EQ(askpassScript(host::kWindows), "@echo off\r\necho %CAIRNFIELD_GIT_TOKEN%\r\n");
  for (const auto os : {host::kLinux, host::kDarwin}) {
    EXPECT_EQ(askpassFileName(os), "git-askpass.sh");
    EXPECT_EQ(askpassScript(os), "#!/bin/sh\necho \"$CAIRNFIELD_GIT_TOKEN\"\n");
  }
}

TEST(GitAskpassTest, CreatedOnceOwnerOnlyAndNeverRewritten) {
  testing::TempDir home;
  const auto stateDir = home / ".config" / "cairnfield";
  const auto path = ensureAskpassScript(stateDir, host::kLinux);
  EXPECT_EQ(path, stateDir / "git-askpass.sh");
  EXPECT_EQ(readFile(path), askpassScript(host::kLinux));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask keeps the setuid, setgid and sticky bits too, so the mode must be exactly 0700.
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  // Different content makes a rewrite visible: the second call finds the file present and returns
  // its path before writing anything.
  std::ofstream(path, std::ios::trunc) << "#!/bin/sh\necho other\n";
  EXPECT_EQ(ensureAskpassScript(stateDir, host::kLinux), path);
  EXPECT_EQ(readFile(path), "#!/bin/sh\necho other\n");
}

}  // namespace
}  // namespace cairnfield::git
