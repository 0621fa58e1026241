/*
 * Builds small archives in memory, writes them into a temporary directory, unpacks them with
 * extractArchive and compares the resulting tree with what the entries asked for. The extraction
 * is a coroutine, so two helpers run it on an event loop: extract for archives that must unpack,
 * extractFailure for those whose error text matters. The path rules are also checked directly
 * through entryComponents, without touching the disk. Paths that leave the target are tested
 * separately for tar and ZIP, because a tar entry is skipped while a ZIP fails as a whole.
 */
#include "agent/host/installer/archive_extract.hpp"

#include "tests/support/failure.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_archives.hpp"
#include "tests/support/test_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <sys/stat.h>

namespace cairnfield::installer {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using cairnfield::testing::gzipped;
using cairnfield::testing::modeOf;
using cairnfield::testing::readFile;
using cairnfield::testing::tarArchive;
using cairnfield::testing::TempDir;
using cairnfield::testing::TestEntry;
using cairnfield::testing::writeFile;
using cairnfield::testing::zipArchive;
using Kind = TestEntry::Kind;
using ::testing::HasSubstr;

void extract(const fs::path& archive, const fs::path& target) {
  cairnfield::testing::runLoop([&](asio::io_context&) { return extractArchive(archive, target); });
}

// Gives the message of the failure that ended the run, so that a test can match a part of it.
std::string extractFailure(const fs::path& archive, const fs::path& target) {
  return cairnfield::testing::messageOf(
      cairnfield::testing::failureOfRun([&](asio::io_context&) { return extractArchive(archive, target); }));
}

TEST(EntryComponents, KeepsPathsInsideTheTargetAndRefusesTheOthers) {
  using Parts = std::vector<std::string>;
  // An empty list and nothing are different results: "." names the target itself and gives an
  // empty list, while "a/../../escaped" drops "a" at the first ".." and has nothing left to drop
  // at the second, so it is refused.
  const struct {
    std::string path;
    std::optional<Parts> parts;
  } cases[] = {
      {"mise/bin/mise", Parts{"mise", "bin", "mise"}},
      {"./caddy", Parts{"caddy"}},
      {"a//b/./c/", Parts{"a", "b", "c"}},
      {"a/../b", Parts{"b"}},
      {".", Parts{}},
      {"a\\..\\..\\b", Parts{"a\\..\\..\\b"}},  // one file name on this system
      {"../escaped", std::nullopt},
      {"a/../../escaped", std::nullopt},
      {"/etc/passwd", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(entryComponents(c.path), c.parts) << c.path;
}

TEST(ExtractArchive, UnpacksTarWithOrWithoutGzipKeepingModesAndLinks) {
  // The hard link names its source by the path inside the archive, while the text of the symbolic
  // link is relative to the link's own directory; hence "tool/secret" for one and "bin/run" for
  // the other.
  const std::vector<TestEntry> entries = {
      {"tool/", "", 0750, Kind::directory},
      {"tool/bin/run", "#!/bin/sh\necho run\n", 0755},
      {"tool/secret", "s", 0600},
      {"tool/latest", "bin/run", 0777, Kind::symlink},
      {"tool/copy", "tool/secret", 0600, Kind::hardlink},
      {"./top", "top", 0640},
  };
  // Both rounds use the same .tar.gz name, so the plain tar unpacks only if compression is
  // recognised from the content.
  for (const bool compressed : {true, false}) {
    // A fresh directory for each round keeps the second from passing on files that the first one
    // left.
    TempDir dir;
    const std::string tar = tarArchive(entries);
    writeFile(dir / "tool.tar.gz", compressed ? gzipped(tar) : tar);
    extract(dir / "tool.tar.gz", dir / "out");

    EXPECT_EQ(readFile(dir / "out/tool/bin/run"), "#!/bin/sh\necho run\n");
    EXPECT_EQ(modeOf(dir / "out/tool/bin/run"), 0755u);
    EXPECT_EQ(modeOf(dir / "out/tool/secret"), 0600u);
    EXPECT_EQ(modeOf(dir / "out/top"), 0640u);
    // Files are written into this directory after its own entry was read, and the stored mode must
    // still hold at the end.
    EXPECT_EQ(modeOf(dir / "out/tool"), 0750u);
    EXPECT_EQ(fs::read_symlink(dir / "out/tool/latest"), "bin/run");
    // True only when both names lead to the same file; a separate copy with equal bytes would not
    // pass.
    EXPECT_TRUE(fs::equivalent(dir / "out/tool/copy", dir / "out/tool/secret"));
  }
}

TEST(ExtractArchive, SkipsTarEntriesOutsideTheTargetAndLetsLaterEntriesReplaceEarlierOnes) {
  TempDir dir;
  fs::create_directories(dir / "outside");
  writeFile(dir / "outside/victim", "original");
  const std::string outside = (dir / "outside").string();
  // The order of the entries matters: "link" has to exist before "link/planted" tries to pass
  // through it, and the second "victim" and "was-a-directory" entries must each meet what the
  // first one created.
  writeFile(dir / "evil.tar.gz", gzipped(tarArchive({
                                     {"../escaped", "x"},
                                     {outside + "/absolute", "x"},
                                     {"link", outside, 0777, Kind::symlink},
                                     {"link/planted", "x"},
                                     {"victim", outside + "/victim", 0777, Kind::symlink},
                                     {"victim", "replaced"},
                                     {"steal", "../outside/victim", 0644, Kind::hardlink},
                                     {"kept", "kept"},
                                     {"was-a-directory/", "", 0755, Kind::directory},
                                     {"was-a-directory", "now a file"},
                                 })));
  extract(dir / "evil.tar.gz", dir / "out");

  EXPECT_EQ(readFile(dir / "out/kept"), "kept");
  EXPECT_EQ(readFile(dir / "out/was-a-directory"), "now a file");
  // The target is "out", so "../escaped" would have landed here, right beside it.
  EXPECT_FALSE(fs::exists(dir / "escaped"));
  EXPECT_FALSE(fs::exists(dir / "outside/absolute"));
  EXPECT_FALSE(fs::exists(dir / "outside/planted"));
  // The source of a hard link is held to the target as well: seen from "out", "../outside/victim"
  // names a file that does exist, and linking it would share that file.
  EXPECT_FALSE(fs::exists(dir / "out/steal"));
  // A later entry replaces a symbolic link of the same name instead of writing through it.
  EXPECT_EQ(readFile(dir / "out/victim"), "replaced");
  // Looks at the name itself without following links; the read above would also succeed through a
  // link.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "out/victim")));
  EXPECT_EQ(readFile(dir / "outside/victim"), "original");
}

TEST(ExtractArchive, FailsAZipWithAnEntryOutsideTheTarget) {
  TempDir dir;
  fs::create_directories(dir / "outside");
  const std::string outside = (dir / "outside").string();
  // Here `path` is the entry that the error must name. In the first and last case it is the second
  // entry, so the one before it has to be accepted.
  const struct {
    std::string name;
    std::vector<TestEntry> entries;
    std::string path;
  } cases[] = {
      {"climbs.zip", {{"fine", "x"}, {"../escaped", "x"}}, "../escaped"},
      {"absolute.zip", {{outside + "/absolute", "x"}}, outside + "/absolute"},
      {"through-link.zip", {{"link", outside, 0777, Kind::symlink}, {"link/planted", "x"}}, "link/planted"},
  };
  for (const auto& c : cases) {
    writeFile(dir / c.name, zipArchive(c.entries));
    EXPECT_THAT(extractFailure(dir / c.name, dir / "out"), HasSubstr("the entry " + c.path + " lies outside"))
        << c.name;
  }
  // The cases share the target and the outside directory, so checking once after the loop covers
  // them all.
  EXPECT_FALSE(fs::exists(dir / "escaped"));
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

TEST(ExtractArchive, ChoosesZipByTheFileNameInAnyLetterCase) {
  TempDir dir;
  const std::string zip = zipArchive({{"bin/", "", 0755, Kind::directory}, {"bin/tool", "zip body", 0751}});
  for (const std::string name : {"tool.zip", "tool.ZIP", "tool.Zip"}) {
    writeFile(dir / name, zip);
    extract(dir / name, dir / ("out-" + name));
    EXPECT_EQ(readFile(dir / ("out-" + name) / "bin/tool"), "zip body") << name;
    // The unusual mode 0751 shows that the permission bits come from the archive and not from a
    // default.
    EXPECT_EQ(modeOf(dir / ("out-" + name) / "bin/tool"), 0751u) << name;
  }
  // A ZIP archive under another name is read as tar, and a tar archive named .zip as ZIP.
  writeFile(dir / "tool.tar.gz", zip);
  EXPECT_THAT(extractFailure(dir / "tool.tar.gz", dir / "other"), HasSubstr("cannot extract"));
  writeFile(dir / "tar.zip", gzipped(tarArchive({{"bin/tool", "x"}})));
  EXPECT_THAT(extractFailure(dir / "tar.zip", dir / "other"), HasSubstr("cannot extract"));
}

TEST(ExtractArchive, FailsOnATruncatedArchive) {
  TempDir dir;
  std::string big(300000, '\0');
  // Fills the file with a pattern that repeats every 251 bytes: position 0 gives 0, position 1
  // gives 7919 % 251 = 138.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
  const std::string archive = gzipped(tarArchive({{"first", "complete"}, {"big", big}}));
  // Keeps the first two thirds of the compressed bytes, so the gzip data starts properly but stops
  // before its end.
  writeFile(dir / "cut.tar.gz", archive.substr(0, archive.size() * 2 / 3));
  EXPECT_THAT(extractFailure(dir / "cut.tar.gz", dir / "out"),
              HasSubstr("cannot extract " + (dir / "cut.tar.gz").string()));
  // Text that is neither gzip nor tar must be an error, not pass for an empty archive.
  writeFile(dir / "junk.tar.gz", "<html>not an archive</html>");
  EXPECT_THAT(extractFailure(dir / "junk.tar.gz", dir / "out"), HasSubstr("cannot extract"));
}

}  // namespace
}  // namespace cairnfield::installer
