#include "agent/deploy/remove_tree.hpp"

#include "agent/base/unique_fd.hpp"

#include "tests/support/run_loop.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>

namespace cairnfield::releases {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sets or clears the immutable attribute, which makes unlinking a file fail with EPERM even for
// the superuser; false where the file system or the privileges do not allow it.
bool setImmutable(const fs::path& path, bool immutable) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// A tree with one file that cannot be unlinked while it is pinned.
struct PinnedTree {
  PinnedTree() {
    fs::create_directories(dir / "tree" / "sub");
    std::ofstream(dir / "tree" / "sub" / "pinned") << "x";
    pinned = setImmutable(dir / "tree" / "sub" / "pinned", true);
  }
  ~PinnedTree() { setImmutable(dir / "tree" / "sub" / "pinned", false); }

  testing::TempDir dir;
  bool pinned = false;
};

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// Runs a removal on a fresh event loop.
void removeOnLoop(const fs::path& path, std::chrono::milliseconds pauseUnit = kRemoveRetryPause) {
  testing::runLoop([&](asio::io_context&) { return removeTree(path, pauseUnit); });
}

TEST(RemoveTreeTest, RemovesTreesFilesAndNothing) {
  testing::TempDir dir;
  fs::create_directories(dir / "a" / "b" / "c");
  std::ofstream(dir / "a" / "b" / "c" / "f") << "x";
  fs::create_symlink(dir / "a", dir / "a" / "b" / "loop");
  std::ofstream(dir / "file") << "x";

  removeOnLoop(dir / "a");
  removeOnLoop(dir / "file");
  removeOnLoop(dir / "missing" / "deeper");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(RemoveTreeTest, RetriesWithAGrowingPauseThenGivesUp) {
  PinnedTree tree;
  if (!tree.pinned) GTEST_SKIP() << "the immutable attribute is not available here";
  const auto start = std::chrono::steady_clock::now();
  try {
    removeOnLoop(tree.dir / "tree", 2ms);
    FAIL() << "the removal did not fail";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::operation_not_permitted);
    EXPECT_EQ(error.path1(), tree.dir / "tree");
  }
  // Ten retries after 2, 4, ..., 20 ms; pauses that doubled would take over two seconds.
  EXPECT_GE(since(start), 110ms);
  EXPECT_LT(since(start), 2000ms);
}

// The pauses between retries are timers on the event loop, not a sleeping thread: a timer on
// the same loop fires meanwhile and releases the tree, and the next retry then succeeds.
TEST(RemoveTreeTest, TheEventLoopRunsOnWhileARemovalRetries) {
  PinnedTree tree;
  if (!tree.pinned) GTEST_SKIP() << "the immutable attribute is not available here";
  std::optional<std::chrono::milliseconds> releasedAfter;
  std::chrono::milliseconds took{};
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    asio::steady_timer release(loop, 150ms);
    release.async_wait([&](boost::system::error_code error) {
      if (error) return;
      releasedAfter = since(start);
      setImmutable(tree.dir / "tree" / "sub" / "pinned", false);
    });
    co_await removeTree(tree.dir / "tree");
    took = since(start);
  });
  ASSERT_TRUE(releasedAfter) << "the timer never fired while the removal retried";
  EXPECT_GE(*releasedAfter, 150ms);
  EXPECT_LT(*releasedAfter, took) << "released before the removal finished";
  EXPECT_FALSE(fs::exists(tree.dir / "tree"));
  // The first retry comes after 100 ms, the second 200 ms later.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2000ms);
}

TEST(RemoveTreeTest, OtherErrorsAreRaisedAtOnce) {
  testing::TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(removeOnLoop(dir / std::string(300, 'x')), fs::filesystem_error);
  // Retries would take five seconds and a half.
  EXPECT_LT(since(start), 2000ms);
}

}  // namespace
}  // namespace cairnfield::releases
