/*
 * Runs the space reserve, the assignments store and the daemon status against a real file system
 * with no free byte left. The fixture puts a small tmpfs of its own on the state directory, so
 * filling it leaves the machine's disk alone. Filler files take the space, a state write then
 * needs the reserve's room, and the checks look at the files, the values in memory and the
 * captured console. The reserve has to be made before the disk is filled, since it needs free
 * blocks itself.
 */
#include "agent/state/space_reserve.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <sys/stat.h>

#include <filesystem>

#include "agent/base/files.hpp"
#include "agent/state/assignments_store.hpp"
#include "agent/state/daemon_status.hpp"
#include "tests/support/capture_console.hpp"
#include "tests/support/private_tmpfs.hpp"
#include "tests/support/sample_records.hpp"
#include "tests/support/temp_dir.hpp"

namespace cairnfield {
namespace {

namespace fs = std::filesystem;
using records::HeartbeatReply;
using ::testing::HasSubstr;
using ::testing::Not;

// The blocks a file takes, in bytes.
std::uint64_t allocatedBytes(const fs::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return 0;
  // st_blocks counts units of 512 bytes whatever the file system's block size is, so a sparse file
  // shows less here than its length.
  return static_cast<std::uint64_t>(status.st_blocks) * 512;
}

// A state directory on a file system of 12 MiB of its own, which the tests fill.
class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so nothing is filled when the mount was
    // refused.
    if (disk.refusal()) GTEST_SKIP() << "no tmpfs of its own here: " << *disk.refusal();
  }

  // Fills the file system to its last byte.
  void fillUp() {
    testing::fillUntilFree(paths.stateDir() / ("filler-" + std::to_string(++fillers_)), 0);
    // A failed ASSERT only leaves this helper; callers wrap the call in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well.
    ASSERT_EQ(disk.freeBytes(), 0u);
  }

  // Everything the fillers took is free again.
  void emptyFillers() {
    for (int i = 1; i <= fillers_; ++i) fs::remove(paths.stateDir() / ("filler-" + std::to_string(i)));
  }

  std::size_t count(const std::string& text) const {
    std::size_t found = 0;
    // Both streams are joined, so a message counts whichever one it went to.
    const std::string& all = console.err() + console.out();
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++found;
    return found;
  }

  // The order of these members matters: the console is built on the loop, the paths on the home
  // directory and the tmpfs on the paths. Destruction runs in reverse, so the tmpfs goes before
  // the directory it sits in.
  boost::asio::io_context loop;
  testing::CaptureConsole console{loop};
  testing::TempDir home;
  StatePaths paths{home.path()};
  testing::PrivateTmpfs disk{paths.stateDir(), 12 * files::kMebibyte};
  SpaceReserve reserve{paths};

 private:
  int fillers_ = 0;
};

TEST_F(FullDiskTest, AStoreWriteOnAFullDiskGivesUpTheReserveOnceThenFailsWithoutEndingTheAgent) {
  ASSERT_TRUE(reserve.keep());
  EXPECT_GE(allocatedBytes(paths.reserveFile()), kReserveBytes) << "the reserve takes its blocks for real";
  EXPECT_TRUE(reserve.keep()) << "a reserve that is there stays as it is";

  AssignmentsStore store(paths, console.logger("cairnfield"));
  const auto first = HeartbeatReply::validate(testing::sampleHeartbeatReplyJson(2));
  store.updateAll(first);
  ASSERT_NO_FATAL_FAILURE(fillUp());

  // The reserve makes room for the write, with one warning.
  const auto second = HeartbeatReply::validate(testing::sampleHeartbeatReplyJson(3));
  ASSERT_NO_THROW(store.updateAll(second));
  EXPECT_EQ(store.current().projects, second.projects);
  // A second store reads the file afresh, which checks the disk and not just the first store's
  // memory.
  EXPECT_EQ(AssignmentsStore(paths, console.logger("cairnfield")).hydrate().projects, second.projects);
  EXPECT_FALSE(reserve.held());
  EXPECT_EQ(count("💾 no space left on the disk of " + paths.stateDir().string() +
                  ": gave up the 4 MiB reserve to write " + paths.assignmentsFile().string()),
            1u)
      << console.err();

  // Without a reserve the write fails: the file and the value in memory stay as they were, no
  // temporary file is left, and nothing is fatal.
  ASSERT_NO_FATAL_FAILURE(fillUp());
  // Giving the reserve up freed its blocks, hence the second fill; the content is kept to compare
  // after the failed write.
  const std::string before = files::readText(paths.assignmentsFile());
  const auto third = HeartbeatReply::validate(testing::sampleHeartbeatReplyJson(1));
  try {
    store.updateAll(third);
    ADD_FAILURE() << "the write succeeded on a full disk";
  } catch (const StoreOutOfSpace& error) {
    EXPECT_EQ(std::string(error.what()),
              "no space left to write " + paths.assignmentsFile().string() + "; it keeps its earlier content");
    // current_exception() is set only while the handler runs, so this check has to stay inside it.
    EXPECT_TRUE(files::isOutOfSpace(std::current_exception()));
  }
  EXPECT_EQ(store.current().projects, second.projects);
  EXPECT_EQ(files::readText(paths.assignmentsFile()), before);
  for (const auto& entry : fs::directory_iterator(paths.stateDir())) {
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".tmp-")));
  }
  EXPECT_THAT(console.err(), Not(HasSubstr("critical bug")));
  EXPECT_EQ(count("gave up the"), 1u) << "a reserve that is gone is given up once";

  // Once there is room again the reserve is made again, and writes go through.
  emptyFillers();
  EXPECT_TRUE(reserve.keep());
  EXPECT_TRUE(reserve.held());
  ASSERT_NO_THROW(store.updateAll(third));
  EXPECT_EQ(store.current().projects, third.projects);
}

TEST_F(FullDiskTest, TheDaemonStatusTakesTheReserveToo) {
  ASSERT_TRUE(reserve.keep());
  DaemonStatus status(paths, console.logger("cairnfield"));
  status.started();
  ASSERT_NO_FATAL_FAILURE(fillUp());
  // started() ran while there was still room; this is the first status call on the full disk.
  status.deployPostponed("p1", "c1", 0, 16, paths.stateDir().string());
  EXPECT_FALSE(reserve.held());
  const auto published = DaemonStatus::read(paths);
  ASSERT_TRUE(published);
  EXPECT_EQ(published->postponements.at("p1").neededMiB, 16u);
}

TEST_F(FullDiskTest, NoReserveIsMadeWithoutRoomForIt) {
  // Leaves 1 MiB free, less than the 4 MiB the reserve needs.
  testing::fillUntilFree(paths.stateDir() / "filler", files::kMebibyte);
  EXPECT_FALSE(reserve.keep());
  EXPECT_FALSE(reserve.held()) << "no reserve of less than its size is left behind";
  EXPECT_FALSE(reserve.giveUp(console.logger("cairnfield"), paths.deploymentsFile()));
  EXPECT_EQ(count("gave up"), 0u);
}

}  // namespace
}  // namespace cairnfield
