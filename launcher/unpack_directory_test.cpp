/*
 * Exercises UnpackDirectory and systemTempDirectory on the real file system. The directory tests
 * work inside temporary parents and look at what exists while the object lives and after its
 * destructor has run. The last test changes TMPDIR for the whole process and puts the earlier
 * value back at its end.
 */
#include "launcher/unpack_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/launcher_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace cairnfield::launcher {
namespace {

namespace fs = std::filesystem;

TEST(UnpackDirectory, IsAFreshOwnerOnlyDirectoryWithARandomName) {
  cairnfield::testing::TempDir parent;
  ::umask(0);  // the mode is exact whatever the umask
  UnpackDirectory first(parent.path().string());
  ::umask(0022);
  UnpackDirectory second(parent.path().string());
  for (const UnpackDirectory* directory : {&first, &second}) {
    const fs::path path = directory->path();
    EXPECT_EQ(path.parent_path(), parent.path());
    EXPECT_EQ(testing::maskUnpackDirectory(path.string(), parent.path().string()), "<unpack>") << path;
    EXPECT_EQ(testing::modeOf(path), 0700u);
  }
  EXPECT_NE(first.path(), second.path());
}

TEST(UnpackDirectory, RemovesEverythingInsideButNothingALinkPointsTo) {
  cairnfield::testing::TempDir parent;
  cairnfield::testing::TempDir outside;
  testing::writeFile(outside / "keep.txt", "keep");
  // Declared outside the block so that the path can still be checked after the destructor has run.
  std::string path;
  {
    UnpackDirectory directory(parent.path().string());
    path = directory.path();
    fs::create_directories(fs::path(path) / "lib" / "deep" / "er");
    testing::writeFile(fs::path(path) / "lib" / "deep" / "er" / "file", "x");
    // Unlinking needs write permission on the directory, not on the file, so a file without any
    // permissions must go too.
    testing::writeFile(fs::path(path) / "node.exe", "runtime", fs::perms::none);
    // Links to a directory at the top and one level down, and a link to a file: following one
    // during removal could delete keep.txt.
    fs::create_directory_symlink(outside.path(), fs::path(path) / "link-to-outside");
    fs::create_directory_symlink(outside.path(), fs::path(path) / "lib" / "nested-link");
    fs::create_symlink(outside / "keep.txt", fs::path(path) / "file-link");
  }
  // symlink_status looks at the path itself, so even a dangling link left there would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_EQ(testing::entriesOf(outside.path()), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(testing::readFile(outside / "keep.txt"), testing::bytesOf("keep"));
}

TEST(UnpackDirectory, FailsWhenTheParentIsMissing) {
  cairnfield::testing::TempDir parent;
  try {
    UnpackDirectory directory((parent / "missing").string());
    FAIL() << "made " << directory.path();
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    // Position 0 means the message starts with this text; system_error appends the description of
    // the error code after it.
    EXPECT_EQ(std::string(error.what()).find("mkdir " + (parent / "missing" / "strox-cairnfield-*").string()), 0u)
        << error.what();
  }
}

TEST(SystemTempDirectory, FollowsTmpdirAndIsAlwaysAbsolute) {
  const char* saved = std::getenv("TMPDIR");
  // Copied because the setenv calls below may invalidate the string that getenv returned; `saved`
  // is later compared with null and not read.
  const std::string restore = saved != nullptr ? saved : "";
  struct Case {
    const char* tmpdir;  // nullptr: unset
    std::string expected;
  };
  const std::vector<Case> cases = {
      {nullptr, "/tmp"},
      {"", "/tmp"},
      {"/var/tmp", "/var/tmp"},
      {"relative/tmp", (fs::current_path() / "relative/tmp").string()},
  };
  for (const Case& c : cases) {
    if (c.tmpdir == nullptr) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", c.tmpdir, 1);
    }
    EXPECT_EQ(systemTempDirectory(), c.expected) << (c.tmpdir ? c.tmpdir : "unset");
  }
  if (saved != nullptr) {
    ::setenv("TMPDIR", restore.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace cairnfield::launcher
