#include "agent/host/processes/kill_trees.hpp"

#include "agent/host/processes/detached_start.hpp"
#include "agent/host/processes/proc_file.hpp"
#include "agent/host/processes/start_time.hpp"
#include "tests/support/random_id.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

namespace cairnfield::processes {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using cairnfield::testing::randomProjectId;

// True while the process exists and has not ended (a zombie has ended).
bool running(int pid) {
  const auto stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const char state = (*stat)[stat->rfind(')') + 2];
  return state != 'Z' && state != 'X';
}

// The pids of the tree below `pid` from /proc, the pid included.
std::vector<int> treeOf(int pid) {
  std::vector<ParentLink> table;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = readProcFile("/proc/" + name + "/stat");
    if (!stat) continue;
    if (const auto ppid = parentPidFromStat(*stat)) table.push_back({*ppid, std::stoi(name)});
  }
  std::vector<int> tree{pid};
  for (int descendant : descendantsOf(table, pid)) tree.push_back(descendant);
  return tree;
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Starts detached shells for a test and kills their process groups when it ends.
class Spawner {
 public:
  explicit Spawner(asio::io_context& loop) : loop_(loop) {}
  ~Spawner() {
    for (int pid : started_) ::kill(-pid, SIGKILL);
  }

  // Starts `script`, tagged with `projectId` unless it is empty, and waits until its tree holds
  // `treeSize` processes whose children have finished their exec: a child that the shell has forked
  // reads with an empty environment in the middle of its exec, and a scan then would pass it over.
  asio::awaitable<ProcessHandle> start(std::string script, std::string projectId, std::size_t treeSize) {
    DetachedStart start;
    start.cwd = dir_.path();
    if (!projectId.empty()) start.env = {{std::string(kProjectTag), projectId}};
    start.logFile = dir_ / "app.log";
    start.script = std::move(script);
    const ProcessHandle handle = spawnDetached(loop_.get_executor(), start);
    started_.push_back(handle.pid);
    // Until its exec is done, a forked child shows its parent's command line.
    const auto commandLineOf = [](int pid) {
      return readProcFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
    };
    const auto settled = [&] {
      const std::vector<int> tree = treeOf(handle.pid);
      return tree.size() == treeSize && std::all_of(tree.begin() + 1, tree.end(), [&](int pid) {
               const auto stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
               const auto parent = stat ? parentPidFromStat(*stat) : std::nullopt;
               return parent && commandLineOf(pid) != commandLineOf(*parent);
             });
    };
    for (int attempt = 0; attempt < 600 && !settled(); ++attempt) co_await sleepFor(5ms);
    EXPECT_EQ(treeOf(handle.pid).size(), treeSize);
    co_return handle;
  }

 private:
  asio::io_context& loop_;
  testing::TempDir dir_;
  std::vector<int> started_;
};

TEST(KillTreesTest, ParsesTablesOfParentAndProcessIds) {
  EXPECT_THAT(parseParentTable("   PPID     PID\n      0       1\n      1     123\n    123  4567\n"),
              ElementsAre(ParentLink{0, 1}, ParentLink{1, 123}, ParentLink{123, 4567}));
  // wmic ends its lines with CR CR LF and pads its columns.
  EXPECT_THAT(parseParentTable("ParentProcessId  ProcessId  \r\r\n0                0          \r\r\n4   "
                               "             88         \r\r\n\r\r\n"),
              ElementsAre(ParentLink{0, 0}, ParentLink{4, 88}));
  EXPECT_THAT(parseParentTable("1 2 3\nx 2\n2\n\n-\n7 8"), ElementsAre(ParentLink{7, 8}));
}

TEST(KillTreesTest, DescendantsAreListedBreadthFirst) {
  const std::vector<ParentLink> table{{0, 0}, {0, 1}, {1, 10}, {10, 100}, {1, 11}, {11, 110}, {10, 101}, {0, 4}};
  EXPECT_THAT(descendantsOf(table, 1), ElementsAre(10, 11, 100, 101, 110));
  EXPECT_THAT(descendantsOf(table, 10), ElementsAre(100, 101));
  EXPECT_THAT(descendantsOf(table, 110), IsEmpty());
  EXPECT_THAT(descendantsOf(table, 999), IsEmpty());
  // A row that is its own parent does not loop.
  EXPECT_THAT(descendantsOf(table, 0), ElementsAre(1, 4, 10, 11, 100, 101, 110));
}

TEST(KillTreesTest, RootsAreSelectedRowsWhoseParentIsNotSelected) {
  const int own = 7;
  const std::vector<TaggedProcess> rows{
      {100, 1, {"a"}},       // shell of a
      {101, 100, {"a"}},     // its child: not a root
      {102, 101, {"a"}},     // grandchild
      {200, 1, {"a"}},       // a second shell of a
      {300, 1, {"b"}},       // shell of b
      {301, 300, {"a"}},     // tagged a below a shell of b
      {own, 1, {"a"}},       // the agent itself
      {400, 1, {}},          // no ids
      {500, 1, {"a", "c"}},  // two ids
  };
  EXPECT_THAT(selectRoots(rows, own, carriesProject("a")), ElementsAre(100, 200, 301, 500));
  EXPECT_THAT(selectRoots(rows, own, carriesProject("b")), ElementsAre(300));
  EXPECT_THAT(selectRoots(rows, own, carriesProject("z")), IsEmpty());
  EXPECT_THAT(selectRoots(rows, own, carriesUntrackedProject({"a"})), ElementsAre(300, 500));
  EXPECT_THAT(selectRoots(rows, own, carriesUntrackedProject({"a", "b", "c"})), IsEmpty());
  EXPECT_THAT(selectRoots(rows, own, carriesUntrackedProject({})), ElementsAre(100, 200, 300, 500));
  // A draining tree is spared with every descendant, also one below a shell of another project.
  EXPECT_THAT(selectRoots(rows, own, carriesProject("a"), {100}), ElementsAre(200, 301, 500));
  EXPECT_THAT(selectRoots(rows, own, carriesProject("a"), {300}), ElementsAre(100, 200, 500));
  EXPECT_THAT(selectRoots(rows, own, carriesProject("a"), {999}), ElementsAre(100, 200, 301, 500));
}

TEST(KillTreesTest, StopsAWholeTreeWithGrandchildrenAtOnce) {
  testing::runLoop([](asio::io_context& loop) -> asio::awaitable<void> {
    Spawner spawner(loop);
    const ProcessHandle root = co_await spawner.start("sh -c 'sleep 60 & sleep 60 & wait' & sleep 60 & wait", "", 5);
    const std::vector<int> tree = treeOf(root.pid);
    const auto started = std::chrono::steady_clock::now();
    std::vector<int> pids{root.pid};
    co_await killTrees(pids);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    for (int pid : tree) EXPECT_FALSE(running(pid)) << pid;
  });
}

TEST(KillTreesTest, ProcessThatIgnoresTerminationIsKilledAfterTenSeconds) {
  testing::runLoop(
      [](asio::io_context& loop) -> asio::awaitable<void> {
        Spawner spawner(loop);
        const ProcessHandle root = co_await spawner.start("trap '' TERM; sleep 60 & wait", "", 2);
        const std::vector<int> tree = treeOf(root.pid);
        const auto started = std::chrono::steady_clock::now();
        std::vector<int> pids{root.pid};
        co_await killTrees(pids);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, 10s);
        EXPECT_LT(took, 14s);
        for (int pid : tree) EXPECT_FALSE(running(pid)) << pid;
      },
      40s);
}

TEST(KillTreesTest, StopProcessLeavesAReusedPidAlone) {
  testing::runLoop([](asio::io_context& loop) -> asio::awaitable<void> {
    Spawner spawner(loop);
    const ProcessHandle handle = co_await spawner.start("exec sleep 60", "", 1);
    // The same pid with a recorded start 5 s apart is another incarnation.
    const ProcessHandle reused{handle.pid, handle.startedAt - 5000};
    co_await stopProcess(reused);
    co_await sleepFor(50ms);
    EXPECT_TRUE(running(handle.pid));
    co_await stopProcess(handle);
    EXPECT_FALSE(running(handle.pid));
    // A handle whose process is gone is left alone, and so is the agent itself.
    co_await stopProcess(handle);
    std::vector<int> oddPids{static_cast<int>(::getpid()), 0, -1};
    co_await killTrees(oddPids);
  });
}

TEST(KillTreesTest, StopsEveryTreeOfAProjectAndCountsTheRoots) {
  const std::string project = randomProjectId();
  const std::string other = randomProjectId();
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    Spawner spawner(loop);
    const ProcessHandle first = co_await spawner.start("sleep 60 & sleep 60 & wait", project, 3);
    const ProcessHandle second = co_await spawner.start("sleep 60 & wait", project, 2);
    const ProcessHandle foreign = co_await spawner.start("sleep 60 & wait", other, 2);
    const std::vector<int> firstTree = treeOf(first.pid);
    const std::vector<int> secondTree = treeOf(second.pid);

    EXPECT_EQ(co_await stopProjectProcesses(project, "/nonexistent/projects"), 2u);
    for (int pid : firstTree) EXPECT_FALSE(running(pid)) << pid;
    for (int pid : secondTree) EXPECT_FALSE(running(pid)) << pid;
    EXPECT_EQ(treeOf(foreign.pid).size(), 2u);
    EXPECT_TRUE(running(foreign.pid));

    EXPECT_EQ(co_await stopProjectProcesses(project, "/nonexistent/projects"), 0u);
    EXPECT_EQ(co_await stopProjectProcesses(other, "/nonexistent/projects"), 1u);
    EXPECT_FALSE(running(foreign.pid));
  });
}

TEST(KillTreesTest, UntrackedTaggedProcessesAreStoppedAndTheAgentIsLeftAlone) {
  const std::string tracked = randomProjectId();
  const std::string untracked = randomProjectId();
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    Spawner spawner(loop);
    const ProcessHandle kept = co_await spawner.start("sleep 60 & wait", tracked, 2);
    const ProcessHandle orphan = co_await spawner.start("sleep 60 & sleep 60 & wait", untracked, 3);
    const std::vector<int> orphanTree = treeOf(orphan.pid);

    // The real scan, narrowed to this test's projects so that processes of other test runs on
    // the machine stay out of reach, and the agent itself carrying an untracked tag.
    // A scan passes over a process whose environment reads as empty for a moment (as in the middle of
    // an exec): it is taken again until it has found all five.
    std::vector<TaggedProcess> rows;
    for (int attempt = 0; attempt < 400 && rows.size() != 5u; ++attempt) {
      if (attempt > 0) co_await sleepFor(5ms);
      rows = scanProcDirectory();
      std::erase_if(rows, [&](const TaggedProcess& row) {
        return row.projectIds != std::vector{tracked} && row.projectIds != std::vector{untracked};
      });
    }
    EXPECT_EQ(rows.size(), 5u);
    rows.push_back({static_cast<int>(::getpid()), static_cast<int>(::getppid()), {untracked}});

    std::set<std::string> trackedIds{tracked};
    EXPECT_EQ(co_await stopTaggedRoots(rows, carriesUntrackedProject(trackedIds)), 1u);
    for (int pid : orphanTree) EXPECT_FALSE(running(pid)) << pid;
    EXPECT_EQ(treeOf(kept.pid).size(), 2u);
    EXPECT_TRUE(running(kept.pid));
    std::vector<int> keptPids{kept.pid};
    co_await killTrees(keptPids);
  });
}

}  // namespace
}  // namespace cairnfield::processes
