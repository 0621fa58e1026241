/*
 * Exercises the deployment record store against real files in temporary directories and, for
 * reclaim, against real processes. The tests write records, then look at both the store's own view
 * and the exact text of the file, so the map order and the file layout are pinned together.
 * Validation is checked on bare JSON, without a store. A store starts out empty and takes in an
 * existing file when reclaim is awaited, which is why the tests with a file already in place await
 * reclaim before they look at records. The process scan is passed in as a function, which keeps
 * reclaim away from processes that do not belong to the test.
 */
#include "agent/deploy/deployments.hpp"

#include "agent/base/files.hpp"
#include "agent/host/processes/kill_trees.hpp"
#include "agent/host/processes/start_time.hpp"
#include "tests/support/capture_console.hpp"
#include "tests/support/random_id.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/sample_records.hpp"
#include "tests/support/tagged_process.hpp"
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
#include <string>
#include <vector>

namespace cairnfield::deploy {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Goes through the same validation as a stored configuration, so a record built from it can be
// written and read back.
records::ProjectConfig serverConfig() {
  return records::ProjectConfig::validate(testing::sampleProjectJson(1).at("config"));
}

// The commit and the configuration are fixed, so records made here differ only in directory and
// process. No draining tree is set, and toJson then leaves that member out.
records::DeploymentRecord recordAt(const fs::path& releaseDir, std::optional<processes::ProcessHandle> process) {
  records::DeploymentRecord record;
  record.commitSha = "0123abcd";
  record.config = serverConfig();
  record.process = process;
  record.releaseDir = releaseDir.string();
  return record;
}

// Keeps the map's own iteration order, which is what the ElementsAre checks rely on: ids in the
// wrong order fail as surely as missing ones.
std::vector<std::string> keysOf(const records::DeploymentMap& map) {
  std::vector<std::string> keys;
  for (const auto& entry : map) keys.push_back(entry.first);
  return keys;
}

// A handle whose pid runs but is another incarnation: its start time lies far from the real one.
processes::ProcessHandle reusedPid() { return {static_cast<int>(::getpid()), 1000.0}; }

// Follows one store through adding, replacing, removing and adding again, then compares the file
// with the resulting order.
TEST(DeploymentsTest, RecordsKeepTheirPlaceAndEachWriteStartsFromTheLatestMap) {
  testing::TempDir dir;
  // The loop is needed to construct the console but is not run here: all, get, set and remove
  // finish without being awaited.
  asio::io_context loop;
  testing::CaptureConsole console(loop);
  const StatePaths paths(dir.path());
  // No scan is given, since this test does not call reclaim.
  Deployments deployments(paths, console.logger("cairnfield"));
  const std::string a = testing::sampleUuid(1);
  const std::string b = testing::sampleUuid(2);
  const std::string c = testing::sampleUuid(3);

  EXPECT_TRUE(deployments.all().empty());
  EXPECT_EQ(deployments.get(a), std::nullopt);
  deployments.set(a, recordAt("/srv/a", std::nullopt));
  deployments.set(b, recordAt("/srv/b", processes::ProcessHandle{4321, 1796292000123.5}));
  // Taken between the writes to show that all returns a snapshot: the two sets that follow must
  // not show up in it.
  const records::DeploymentMap before = deployments.all();
  deployments.set(c, recordAt("/srv/c", std::nullopt));
  // Replaces the record of an id that is already first in the map. The order must stay a, b, c and
  // not become b, c, a.
  deployments.set(a, recordAt("/srv/a2", std::nullopt));
  EXPECT_THAT(keysOf(deployments.all()), ElementsAre(a, b, c)) << "a replaced record keeps its place";
  EXPECT_THAT(keysOf(before), ElementsAre(a, b)) << "a copy is not changed by later writes";
  EXPECT_EQ(deployments.get(a)->releaseDir, "/srv/a2");

  deployments.remove(b);
  EXPECT_THAT(keysOf(deployments.all()), ElementsAre(a, c));
  // Removing an id that is no longer there must pass quietly; an exception here would fail the
  // test.
  deployments.remove(b);

  // The file: two-space indentation, fields in order, the handle as pid then startedAt, a
  // missing process written as null, no line break at the end.
  deployments.set(b, recordAt("/srv/b", processes::ProcessHandle{4321, 1796292000123.5}));
  // The store is still open, so set must have written the file by the time it returned.
  const std::string text = files::readText(paths.deploymentsFile());
  EXPECT_EQ(text.back(), '}');
  // The exact line breaks and indentation around the first id show that the records sit directly
  // in the outermost object, with no wrapper around them.
  EXPECT_THAT(text, HasSubstr("\n  \"" + a + "\": {\n    \"commitSha\": \"0123abcd\",\n    \"config\": {\n"));
  EXPECT_THAT(text, HasSubstr("\"runScript\": \"node server.js\"\n    },\n    \"process\": null,\n"
                              "    \"releaseDir\": \"/srv/a2\"\n  },"));
  EXPECT_THAT(text, HasSubstr("\"process\": {\n      \"pid\": 4321,\n      \"startedAt\": 1796292000123.5\n    },"));
  // Removing b gave up its place, so setting it again appended it: the file order is a, c, b,
  // unlike the replaced a, which stayed first.
  EXPECT_LT(text.find(a), text.find(c));
  EXPECT_LT(text.find(c), text.find(b));
}

// Each broken record is a copy of one valid record with a single change, so a rejection can be
// traced to that change. One bad entry must reject the whole file, and not just be left out of it.
TEST(DeploymentsTest, AFileWithOneBrokenRecordOrKeyReadsAsEmpty) {
  const std::string id = testing::sampleUuid(1);
  const Json good = recordAt("/", std::nullopt).toJson();
  Json noProcess = good;
  noProcess.erase("process");
  Json badPid = good;
  // Both members are present and numeric, so the value 0 itself has to be refused.
  badPid["process"] = Json{{"pid", 0}, {"startedAt", 5}};
  Json fractionalPid = good;
  fractionalPid["process"] = Json{{"pid", 1.5}, {"startedAt", 5}};
  Json emptyCommit = good;
  emptyCommit["commitSha"] = "";
  Json badConfig = good;
  badConfig["config"].erase("runScript");
  // A complete draining tree, used as it is for the accepted record at the end and damaged in one
  // spot for the rejected ones.
  const Json drainingTree = {{"processes", Json::array({Json{{"pid", 4100}, {"startedAt", 1796291000000.5}}})},
                             {"until", "2026-12-18T12:00:30.000Z"}};
  Json noDrainingProcess = good;
  noDrainingProcess["draining"] = drainingTree;
  // The member stays but its list is empty: a drain has to name at least one process.
  noDrainingProcess["draining"]["processes"] = Json::array();
  Json drainWithoutEnd = good;
  drainWithoutEnd["draining"] = drainingTree;
  drainWithoutEnd["draining"].erase("until");
  Json drainNull = good;
  // A null process is a valid value, but a null draining is not: without a drain the member has to
  // be absent.
  drainNull["draining"] = nullptr;
  // The key in the first case has the form of a UUID, but its third group starts with 1 where a
  // version-4 UUID has 4.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"a key that is no version-4 UUID", Json{{"00000000-0000-1000-8000-000000000000", good}}},
      {"a record without its process member", Json{{id, noProcess}}},
      {"a pid of 0", Json{{id, badPid}}},
      {"a fractional pid", Json{{id, fractionalPid}}},
      {"an empty commit", Json{{id, emptyCommit}}},
      {"a server config without run script", Json{{id, badConfig}}},
      {"a list instead of an object", Json::array()},
      {"a drain without processes", Json{{id, noDrainingProcess}}},
      {"a drain without its end", Json{{id, drainWithoutEnd}}},
      {"a drain of null", Json{{id, drainNull}}},
  };
  for (const auto& [what, value] : cases) {
    Json file = value;
    // The neighbour shows that a valid record does not rescue the file. The case holding a list
    // cannot take a key and is validated as it is.
    if (file.is_object()) file[testing::sampleUuid(9)] = good;  // a good record beside it
    EXPECT_THROW(records::DeploymentsFile::validate(file), records::ValidationError) << what;
  }
  // A record with a draining tree (written only when there is one) reads back the same.
  Json draining = good;
  draining["draining"] = drainingTree;
  // Covers the three accepted shapes side by side: a null process, a process handle, and a record
  // with a draining tree.
  const Json fine = Json{
      {id, good}, {testing::sampleUuid(2), recordAt("/x", reusedPid()).toJson()}, {testing::sampleUuid(3), draining}};
  // Comparing the JSON after a round trip shows that validation neither drops nor alters a member.
  EXPECT_EQ(records::DeploymentsFile::validate(fine).toJson(), fine);
  EXPECT_FALSE(good.contains("draining"));
}

// True while the process runs; one that has ended and awaits its parent does not count.
bool running(int pid) { return processes::readStartTime(pid).has_value(); }

// Sets up one project for each situation reclaim can meet, runs it once, and compares records,
// console text and surviving processes. A second run then has to find nothing left to do.
TEST(DeploymentsTest, ReclaimSettlesEveryRecordAgainstTheMachine) {
  testing::TempDir dir;
  // The state lives in its own subdirectory, apart from the release directories made below.
  const StatePaths paths(dir / "home");
  // Random ids, because the scan looks at the whole machine: with fixed ids a parallel run of this
  // test would find and stop these processes.
  const std::string live = testing::randomProjectId();
  const std::string dead = testing::randomProjectId();
  const std::string vanishedLive = testing::randomProjectId();
  const std::string vanishedIdle = testing::randomProjectId();
  const std::string vanishedDead = testing::randomProjectId();
  const std::string orphan = testing::randomProjectId();
  const std::vector<std::string> ours{live, dead, vanishedLive, vanishedIdle, vanishedDead, orphan};
  // Declared outside the coroutine so that the cleanup after the loop can still reach the pids.
  std::vector<int> started;

  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    testing::CaptureConsole console(loop);
    // The real scan, narrowed to this test's projects so that other test runs on the machine
    // keep their processes.
    const TaggedScan scan = [&]() -> asio::awaitable<std::vector<processes::TaggedProcess>> {
      auto rows = processes::scanProcDirectory();
      // A row stays when at least one of its project ids belongs to this test; rows without such
      // an id are erased.
      std::erase_if(rows, [&](const processes::TaggedProcess& row) {
        return std::none_of(row.projectIds.begin(), row.projectIds.end(), [&](const std::string& id) {
          return std::find(ours.begin(), ours.end(), id) != ours.end();
        });
      });
      co_return rows;
    };
    // Only these two release directories are created. The ones named gone, gone-too and gone-three
    // stay missing, and that is what makes reclaim drop their records.
    fs::create_directories(dir / "releases/live");
    fs::create_directories(dir / "releases/dead");
    const auto liveApp = testing::startTaggedProcess(loop.get_executor(), dir.path(), live);
    // Not the recorded process, but tagged with a remaining record's id: left alone.
    const auto liveSibling = testing::startTaggedProcess(loop.get_executor(), dir.path(), live);
    const auto vanishedApp = testing::startTaggedProcess(loop.get_executor(), dir.path(), vanishedLive);
    const auto orphanApp = testing::startTaggedProcess(loop.get_executor(), dir.path(), orphan);
    // Its project has a record, but one without a process. Once that record is dropped for its
    // missing directory, this process counts as an orphan too.
    const auto droppedsOrphan = testing::startTaggedProcess(loop.get_executor(), dir.path(), vanishedIdle);
    started = std::vector<int>{liveApp.pid, liveSibling.pid, vanishedApp.pid, orphanApp.pid, droppedsOrphan.pid};
    {
      // Fills the file through a store of its own, so that the store under test has to learn
      // everything from disk.
      Deployments writer(paths, console.logger("cairnfield"), scan);
      writer.set(live, recordAt(dir / "releases/live", liveApp));
      writer.set(vanishedLive, recordAt(dir / "releases/gone", vanishedApp));
      writer.set(dead, recordAt(dir / "releases/dead", reusedPid()));
      writer.set(vanishedIdle, recordAt(dir / "releases/gone-too", std::nullopt));
      // Ended long ago: its pid now belongs to another process, which must be left alone.
      writer.set(vanishedDead,
                 recordAt(dir / "releases/gone-three", processes::ProcessHandle{liveSibling.pid, 1000.0}));
    }
    const std::string fileBefore = files::readText(paths.deploymentsFile());

    Deployments deployments(paths, console.logger("cairnfield"), scan);
    EXPECT_TRUE(deployments.all().empty()) << "nothing is read before reclaim";
    // From here on the test compares what reclaim left in memory, in the file, on the console and
    // among the processes.
    co_await deployments.reclaim();

    EXPECT_THAT(keysOf(deployments.all()), ElementsAre(live, dead));
    EXPECT_EQ(deployments.get(live), recordAt(dir / "releases/live", liveApp));
    // The recorded pid runs, but its start time does not match, so the record stays with its
    // process cleared.
    EXPECT_EQ(deployments.get(dead), recordAt(dir / "releases/dead", std::nullopt));
    EXPECT_NE(files::readText(paths.deploymentsFile()), fileBefore);
    // Only the live project is reported as reclaimed; the cleared handle of the dead one produces
    // no line.
    EXPECT_EQ(console.out(), "[info] [cairnfield] ♻️ reclaimed process " + std::to_string(liveApp.pid) +
                                 " for project " + live + "\n");
    // The whole text is compared, so the order counts: dropped records in record order, then the
    // orphans. The two orphans are orphanApp and droppedsOrphan; vanishedApp was stopped under its
    // own warning and is not counted again.
    EXPECT_EQ(console.err(),
              "[warn] [cairnfield] ♻️ release directory for project " + vanishedLive + " is missing, but process " +
                  std::to_string(vanishedApp.pid) +
                  " is still running, stopping it\n"
                  "[warn] [cairnfield] 🧨 dropped stale deployment record for project " +
                  vanishedLive + ": " + (dir / "releases/gone").string() +
                  " is missing on disk\n"
                  "[warn] [cairnfield] 🧨 dropped stale deployment record for project " +
                  vanishedIdle + ": " + (dir / "releases/gone-too").string() +
                  " is missing on disk\n"
                  "[warn] [cairnfield] 🧨 dropped stale deployment record for project " +
                  vanishedDead + ": " + (dir / "releases/gone-three").string() +
                  " is missing on disk\n"
                  "[warn] [cairnfield] 🧟 stopped 2 orphaned process(es) without deployment records\n");
    EXPECT_TRUE(processes::isAlive(liveApp));
    // Protected twice over: its tag names a project whose record remains, and the dropped record
    // with its pid carries a different start time.
    EXPECT_TRUE(processes::isAlive(liveSibling));
    EXPECT_FALSE(running(vanishedApp.pid));
    EXPECT_FALSE(running(orphanApp.pid));
    EXPECT_FALSE(running(droppedsOrphan.pid));
    // The dead record pointed at the pid of this test process, which must not have been stopped
    // for it.
    EXPECT_TRUE(running(::getpid()));

    // Once more: nothing left to stop, nothing to say about orphans, nothing written.
    const std::string fileAfter = files::readText(paths.deploymentsFile());
    Deployments again(paths, console.logger("cairnfield"), scan);
    co_await again.reclaim();
    // The console still holds the first run's text, which ends with the orphan line. A warning
    // from the second run would put a bracket straight after that line.
    EXPECT_THAT(console.err(), Not(HasSubstr("without deployment records\n[")));
    EXPECT_EQ(files::readText(paths.deploymentsFile()), fileAfter);
    // The loop runs until the watchers of the started shells see them end.
    std::vector<int> remaining{liveApp.pid, liveSibling.pid};
    co_await processes::killTrees(std::move(remaining));
  });
  // A negative pid addresses the process group of that number. The result is ignored, since the
  // processes are normally gone by now; this catches what a failed expectation left running.
  for (int pid : started) ::kill(-pid, SIGKILL);
}

// Reading a rejected file must not destroy it: the content stays on disk until a write replaces
// it.
TEST(DeploymentsTest, AMalformedFileCountsAsEmptyAndIsReplacedAtTheNextWrite) {
  testing::TempDir dir;
  const StatePaths paths(dir.path());
  files::ensureFile(paths.deploymentsFile());
  // Well-formed JSON that fails validation through its key, so it is the record check and not the
  // parser that refuses it.
  files::atomic::write(paths.deploymentsFile(), "{\"not-a-uuid\": {}}");
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    testing::CaptureConsole console(loop);
    // An empty scan, so reclaim finds no orphan whatever runs on the machine.
    const TaggedScan nothing = []() -> asio::awaitable<std::vector<processes::TaggedProcess>> {
      co_return std::vector<processes::TaggedProcess>();
    };
    Deployments deployments(paths, console.logger("cairnfield"), nothing);
    co_await deployments.reclaim();
    EXPECT_TRUE(deployments.all().empty());
    EXPECT_EQ(console.out() + console.err(), "");
    EXPECT_EQ(files::readText(paths.deploymentsFile()), "{\"not-a-uuid\": {}}") << "left until the next write";
    // The write puts out the map held in memory, which never took in the rejected entry, so that
    // entry disappears from the file.
    deployments.set(testing::sampleUuid(4), recordAt("/srv", std::nullopt));
    EXPECT_THAT(files::readText(paths.deploymentsFile()), Not(HasSubstr("not-a-uuid")));
  });
}

}  // namespace
}  // namespace cairnfield::deploy
