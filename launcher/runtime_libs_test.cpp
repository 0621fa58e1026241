/*
 * Tests library extraction against real directories, and the path rules on their own. Archives
 * come either from the system's tar, where real file types matter, or from hand-built entries, for
 * names and duplicates that are awkward to produce from files. They are compressed and passed on
 * with their own digest, except in the digest test, so that the other failures come from the
 * entries themselves.
 */
#include "launcher/runtime_libs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "launcher/launch_error.hpp"
#include "launcher/sha256.hpp"
#include "tests/support/launcher_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace cairnfield::launcher {
namespace {

using testing::bytesOf;

// A tar archive made by GNU tar from `names` inside `source`.
std::vector<std::uint8_t> tarOf(const std::filesystem::path& source, const std::vector<std::string>& names) {
  // Members are stored in the order of `names`, which the tests rely on when they check what was
  // written before a failure.
  std::vector<std::string> command{"/bin/tar", "--format=ustar", "-C", source.string(), "-cf", "-"};
  command.insert(command.end(), names.begin(), names.end());
  const auto result = testing::runProcess(command);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  return std::vector<std::uint8_t>(result.out.begin(), result.out.end());
}

// Gives each test its own unpack directory and a separate source tree for tar. A test can extract
// successfully only once, since a second run would find "lib" already there.
class RuntimeLibsTest : public ::testing::Test {
 protected:
  // Extracts `archive` (with its true digest) into a fresh unpack directory.
  std::string extract(const std::vector<std::uint8_t>& archive) {
    return extractRuntimeLibs(testing::gzipOf(std::string(archive.begin(), archive.end())), sha256Hex(archive),
                              directory_);
  }
  std::filesystem::path lib() const { return std::filesystem::path(directory_.path()) / "lib"; }

  cairnfield::testing::TempDir parent_;
  cairnfield::testing::TempDir source_;
  // Declared after `parent_` because it is built from that path, and so it is also destroyed
  // before the parent goes away.
  UnpackDirectory directory_{parent_.path().string()};
};

// 1024 zero bytes are two 512-byte zero blocks, the end mark of a tar archive, so the reader
// yields no entry at all.
TEST_F(RuntimeLibsTest, AnEmptyArchiveMakesAnEmptyLibDirectoryAndNoPath) {
  EXPECT_EQ(extract(std::vector<std::uint8_t>(1024, 0)), "");
  EXPECT_TRUE(std::filesystem::is_directory(lib()));
  EXPECT_TRUE(testing::entriesOf(lib()).empty());
  EXPECT_EQ(testing::modeOf(lib()), 0700u);
}

TEST_F(RuntimeLibsTest, WritesOnlyRegularFiles) {
  std::filesystem::create_directory(source_ / "plugins");
  testing::writeFile(source_ / "libdemo.so.1", "ELF demo");
  // The link sits beside its target under another name, so following it instead of skipping it
  // would show up as a second file in "lib".
  std::filesystem::create_symlink("libdemo.so.1", source_ / "libdemo.so");
  EXPECT_EQ(extract(tarOf(source_.path(), {"plugins", "libdemo.so", "libdemo.so.1"})), lib().string());
  EXPECT_EQ(testing::entriesOf(lib()), std::vector<std::string>{"libdemo.so.1"});
  EXPECT_EQ(testing::readFile(lib() / "libdemo.so.1"), bytesOf("ELF demo"));
  EXPECT_EQ(testing::modeOf(lib() / "libdemo.so.1"), 0700u);
}

// The bad name comes between two good ones: "a.so" is already on disk when the error is thrown,
// and "z.so" is never reached.
TEST_F(RuntimeLibsTest, StopsAtTheFirstNameWithADirectoryPart) {
  std::filesystem::create_directory(source_ / "sub");
  for (const char* name : {"a.so", "sub/lib.so", "z.so"}) testing::writeFile(source_ / name, name);
  try {
    extract(tarOf(source_.path(), {"a.so", "sub/lib.so", "z.so"}));
    FAIL() << "accepted";
  } catch (const LaunchError& error) {
    EXPECT_EQ(std::string(error.what()), R"(unexpected path "sub/lib.so" in the runtime library archive)");
  }
  EXPECT_EQ(testing::entriesOf(lib()), std::vector<std::string>{"a.so"});
  EXPECT_TRUE(testing::entriesOf(parent_.path()).size() == 1);  // nothing outside the unpack directory
}

TEST_F(RuntimeLibsTest, RefusesArchivesThatFailTheirDigestBeforeTouchingTheDisk) {
  const std::vector<std::uint8_t> archive(1024, 0);
  const std::string wrong(64, 'f');
  // The right digest in capitals must fail as well: the comparison is by exact characters, and the
  // computed digest is in lower case.
  const std::string upperCase = [&] {
    std::string digest = sha256Hex(archive);
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return digest;
  }();
  for (const std::string& expected : {wrong, upperCase}) {
    try {
      extractRuntimeLibs(testing::gzipOf(std::string(1024, '\0')), expected, directory_);
      FAIL() << "accepted " << expected;
    } catch (const LaunchError& error) {
      EXPECT_EQ(std::string(error.what()),
                "security warning: the embedded runtime libraries failed their integrity check (expected " + expected +
                    ", got " + sha256Hex(archive) + "); refusing to execute");
    }
    // Also what lets both rounds share one directory, as a "lib" left by the first would make the
    // second fail in mkdir.
    EXPECT_FALSE(std::filesystem::exists(lib()));
  }
}

// "twice.so" collides with the file the same archive has just written; the other three names stand
// for directories that exist anyway.
TEST_F(RuntimeLibsTest, NamesThatExistAlreadyFail) {
  const std::vector<std::vector<testing::TarTestEntry>> archives = {
      {{"twice.so", "first"}, {"twice.so", "second"}},
      {{".", "dot"}},
      {{"..", "dot dot"}},
      {{"/", "root"}},
  };
  for (const auto& entries : archives) {
    // A fresh directory for each archive, because the extraction gets as far as creating "lib"
    // before it fails.
    cairnfield::testing::TempDir parent;
    UnpackDirectory directory(parent.path().string());
    const auto archive = testing::ustarArchive(entries);
    try {
      extractRuntimeLibs(testing::gzipOf(std::string(archive.begin(), archive.end())), sha256Hex(archive), directory);
      ADD_FAILURE() << entries.back().name << " was written";
    } catch (const std::system_error& error) {
      // Linux refuses to create "." and ".." (and "/") with "is a directory".
      EXPECT_TRUE(error.code() == std::errc::file_exists || error.code() == std::errc::is_a_directory)
          << entries.back().name << ": " << error.what();
    }
  }
  // Repeated in the fixture's directory, still unused here, to show that the exclusive create left
  // the first content in place.
  const auto twice = testing::ustarArchive(archives[0]);
  EXPECT_THROW(extract(twice), std::system_error);
  EXPECT_EQ(testing::readFile(lib() / "twice.so"), bytesOf("first"));
}

// The same text can differ by platform: "a\b.dll" is one whole name under Posix rules but ends in
// "b.dll" under Windows rules.
TEST(LastPathElement, FollowsThePlatformsPathRules) {
  struct Case {
    const char* path;
    PathRules rules;
    const char* last;
  };
  const std::vector<Case> cases = {
      {"lib.so", PathRules::Posix, "lib.so"},
      {"sub/lib.so", PathRules::Posix, "lib.so"},
      {"lib.so/", PathRules::Posix, "lib.so"},
      {"/abs/lib.so", PathRules::Posix, "lib.so"},
      {"", PathRules::Posix, "."},
      {"/", PathRules::Posix, "/"},
      {"//", PathRules::Posix, "/"},
      {"..", PathRules::Posix, ".."},
      {"a\\b.dll", PathRules::Posix, "a\\b.dll"},
      {"a\\b.dll", PathRules::Windows, "b.dll"},
      {"C:lib.dll", PathRules::Windows, "lib.dll"},
      {"C:\\", PathRules::Windows, "\\"},
      {"dir/x.dll\\", PathRules::Windows, "x.dll"},
      {"", PathRules::Windows, "."},
  };
  for (const Case& c : cases) EXPECT_EQ(lastPathElement(c.path, c.rules), c.last) << c.path;
}

}  // namespace
}  // namespace cairnfield::launcher
