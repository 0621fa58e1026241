/*
 * Builds small directory trees and checks which entries the walk from `/` down to a closed
 * directory hands to its visitor. The callbacks gather paths, kinds and descriptor numbers during
 * the walk, and the assertions compare them once it has returned. The cases cover which entries
 * are chosen, which paths are refused and how many descriptors are open at a time.
 */
#include "agent/host/confine/path_siblings.hpp"

#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace cairnfield::confine {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

TEST(PathSiblingsTest, EveryEntryBesideTheWayDownButTheWayItselfAndSymbolicLinks) {
  testing::TempDir dir;
  // The walk opens each component with O_NOFOLLOW and ends at a symbolic link, so the path must be
  // resolved first.
  const fs::path top = fs::canonical(dir.path());
  fs::create_directories(top / "home" / "user" / ".config" / "agent");
  fs::create_directories(top / "home" / "other");
  fs::create_directories(top / "home" / "user" / ".cache");
  testing::writeFile(top / "home" / "user" / ".profile", "");
  testing::writeFile(top / "home" / "user" / ".config" / "agent" / "inside", "");
  // A link that leads into the closed directory must not open it.
  fs::create_directory_symlink(top / "home" / "user" / ".config" / "agent", top / "home" / "user" / "shortcut");

  std::set<std::string> beneathTop;
  std::set<std::string> directories;
  std::set<std::string> all;
  visitSiblingsAlong(top / "home" / "user" / ".config" / "agent", [&](const PathSibling& sibling) {
    EXPECT_GE(sibling.fd, 0) << sibling.path;
    all.insert(sibling.path.string());
    const fs::path relative = sibling.path.lexically_relative(top);
    // Entries above the test's directory come out as "../usr" or the like; they are kept in `all`
    // alone.
    if (relative.empty() || *relative.begin() == "..") return;
    beneathTop.insert(relative.string());
    if (sibling.isDirectory) directories.insert(relative.string());
  });
  // The set sorts its names. Absent are the way itself (home/user, .config, agent), the file
  // inside the closed directory and the link.
  EXPECT_THAT(beneathTop, ElementsAre("home/other", "home/user/.cache", "home/user/.profile"));
  EXPECT_THAT(directories, ElementsAre("home/other", "home/user/.cache"));
  // Above the test's directory: the entries of `/` beside its first component.
  const fs::path first = *std::next(top.begin());
  for (const auto& entry : fs::directory_iterator("/")) {
    if (entry.path().filename() == first || entry.is_symlink()) {
      EXPECT_THAT(all, Not(Contains(entry.path().string())));
    } else {
      EXPECT_THAT(all, Contains(entry.path().string()));
    }
  }
}

TEST(PathSiblingsTest, ARelativePathIsRefused) {
  const auto ignore = [](const PathSibling&) {};
  EXPECT_THROW(visitSiblingsAlong("home/user", ignore), std::invalid_argument);
  EXPECT_THROW(visitSiblingsAlong("/home/../etc", ignore), std::invalid_argument);
}

TEST(PathSiblingsTest, ADirectoryOfManyEntriesTakesOneDescriptorAtATime) {
  testing::TempDir dir;
  const fs::path top = fs::canonical(dir.path());
  for (int n = 0; n < 3000; ++n) testing::writeFile(top / ("entry-" + std::to_string(n)), "");
  fs::create_directories(top / "closed");
  int visited = 0;
  int highest = 0;
  visitSiblingsAlong(top / "closed", [&](const PathSibling& sibling) {
    // The walk also visits entries of the directories above, which must not count.
    if (sibling.path.parent_path() == top) ++visited;
    highest = std::max(highest, sibling.fd);
  });
  EXPECT_EQ(visited, 3000);
  // The system gives out the lowest free number, so 3000 descriptors kept open would push this
  // past 3000.
  EXPECT_LT(highest, 64) << "descriptors are closed as the walk goes";
}

}  // namespace
}  // namespace cairnfield::confine
