/*
 * Exercises the daemon's status through real files in a temporary directory, with a clock the
 * tests move by hand. Most checks read the file back after an event, so they cover writing,
 * parsing and validation together. The others put hand-written text in the file's place to pin
 * down what is refused and what an older file may leave out, or block the path to see how a
 * failing write is handled.
 */
#include "agent/state/daemon_status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/base/files.hpp"
#include "tests/support/capture_console.hpp"
#include "tests/support/temp_dir.hpp"

namespace cairnfield {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The text must be a valid instant, as the parsed result is used without a check.
records::Instant at(const char* text) { return *records::parseInstant(text); }

// The clock given to the status reads `now` at each call, so a test that adds to `now` moves the
// time of the next event. The members `status` is built from, and `now`, which its clock reads,
// are declared before it.
class DaemonStatusTest : public ::testing::Test {
 protected:
  boost::asio::io_context loop;
  testing::CaptureConsole console{loop};
  testing::TempDir home;
  StatePaths paths{home.path()};
  records::Instant now = at("2026-12-16T10:00:00.000Z");
  DaemonStatus status{paths, console.logger("cairnfield"), [this] { return now; }};
};

TEST_F(DaemonStatusTest, PublishesEachChangeOnceStartedAndReadsBack) {
  // This action also serves the check below that started drops what was noted before it.
  status.actionStarted("p1", "deploy", "a1");
  EXPECT_FALSE(std::filesystem::exists(paths.daemonStatusFile())) << "only a started daemon publishes";

  status.started(DaemonConfinement{true, "files, ports, signals (Landlock ABI 7)"});
  EXPECT_EQ(DaemonStatus::read(paths)->pid, static_cast<long>(::getpid()));
  EXPECT_TRUE(DaemonStatus::read(paths)->actions.empty()) << "what came before the start is dropped";

  // Separates the start, at 10:00:00, from the events that follow, at 10:00:05, so that a mixed-up
  // time would show.
  now += 5s;
  status.heartbeatSucceeded();
  status.actionStarted("p1", "deploy", "a1", "a1-r1");
  status.actionStarted("p2", "teardown", std::nullopt);
  // The error has two lines so that the cut at the line break is seen, and the retry falls at
  // 10:10:05, ten minutes after the failure.
  status.deployFailed("p3", "c3", "c3-r3", now, now + 10min, "port 3000 is already in use\n[cause]: listen");
  status.actionEnded("p2");
  const auto published = DaemonStatus::read(paths);
  ASSERT_TRUE(published);
  // Compares the whole record after a trip through the file, so a member left out by either toJson
  // or validate would show if it was set.
  EXPECT_EQ(*published, status.current());
  EXPECT_EQ(published->lastHeartbeatAt, at("2026-12-16T10:00:05.000Z"));
  EXPECT_EQ(published->actions.at("p1"), (DaemonAction{"deploy", "a1", now, "a1-r1"}));
  EXPECT_FALSE(published->actions.contains("p2"));
  EXPECT_EQ(published->failures.at("p3").error, "port 3000 is already in use");
  EXPECT_EQ(published->failures.at("p3").retryAfter, at("2026-12-16T10:10:05.000Z"));
  // Fixes the exact text, including the order of members and the empty postponements object. The
  // pid is put in at run time because it differs in each run.
  EXPECT_EQ(published->toJson().dump(),
            R"({"pid":)" + std::to_string(::getpid()) +
                R"(,"startedAt":"2026-12-16T10:00:00.000Z",)"
                R"x("confinement":{"confined":true,"description":"files, ports, signals (Landlock ABI 7)"},)x"
                R"("lastHeartbeatAt":"2026-12-16T10:00:05.000Z",)"
                R"("actions":{"p1":{"kind":"deploy","commitSha":"a1","startedAt":"2026-12-16T10:00:05.000Z",)"
                R"("releaseId":"a1-r1"}},)"
                R"("failures":{"p3":{"commitSha":"c3","failedAt":"2026-12-16T10:00:05.000Z",)"
                R"("retryAfter":"2026-12-16T10:10:05.000Z","error":"port 3000 is already in use",)"
                R"("releaseId":"c3-r3"}},"postponements":{}})");

  status.failureCleared("p3");
  status.actionEnded("p1");
  EXPECT_TRUE(DaemonStatus::read(paths)->failures.empty());
  EXPECT_TRUE(DaemonStatus::read(paths)->actions.empty());
}

TEST_F(DaemonStatusTest, AFileThatCannotBeReadIsNoStatus) {
  EXPECT_EQ(DaemonStatus::read(paths), std::nullopt) << "missing";
  files::ensureFile(paths.daemonStatusFile());
  // After the first two, each text is sound JSON with a fault of its own: a pid of 0, a start that
  // is no date, an action without its commitSha, no failures member, a number as releaseId, and a
  // text where confined needs true or false.
  const char* broken[] = {
      "{\"pid\": 1",  // cut short
      "[]",           // wrong kind
      R"({"pid":0,"startedAt":"2026-12-16T10:00:00Z","lastHeartbeatAt":null,"actions":{},"failures":{}})",
      R"({"pid":1,"startedAt":"yesterday","lastHeartbeatAt":null,"actions":{},"failures":{}})",
      R"({"pid":1,"startedAt":"2026-12-16T10:00:00Z","lastHeartbeatAt":null,"actions":{"p":{"kind":"deploy"}},"failures":{}})",
      R"({"pid":1,"startedAt":"2026-12-16T10:00:00Z","lastHeartbeatAt":null,"actions":{}})",
      R"({"pid":1,"startedAt":"2026-12-16T10:00:00Z","lastHeartbeatAt":null,"actions":{},"failures":{"p":)"
      R"({"commitSha":"c","failedAt":"2026-12-16T10:00:00Z","retryAfter":"2026-12-16T10:10:00Z","error":"e",)"
      R"("releaseId":7}}})",
      R"({"pid":1,"startedAt":"2026-12-16T10:00:00Z","confinement":{"confined":"yes","description":"files"},)"
      R"("lastHeartbeatAt":null,"actions":{},"failures":{}})",
  };
  for (const char* text : broken) {
    files::atomic::write(paths.daemonStatusFile(), text);
    EXPECT_EQ(DaemonStatus::read(paths), std::nullopt) << text;
  }
}

// Covers both ways of having no releaseId: the action leaves the member out, while the failure
// holds null. Confinement and postponements are missing altogether, and the file still has to
// read.
TEST_F(DaemonStatusTest, AFileOfAnEarlierDaemonWithoutReleaseIdsOrConfinementReads) {
  files::ensureFile(paths.daemonStatusFile());
  files::atomic::write(
      paths.daemonStatusFile(),
      R"({"pid":1,"startedAt":"2026-12-16T10:00:00Z","lastHeartbeatAt":null,)"
      R"("actions":{"p1":{"kind":"deploy","commitSha":"a1","startedAt":"2026-12-16T10:00:00Z"}},)"
      R"("failures":{"p2":{"commitSha":"c2","failedAt":"2026-12-16T10:00:00Z","retryAfter":"2026-12-16T10:10:00Z",)"
      R"("error":"e","releaseId":null}}})");
  const auto read = DaemonStatus::read(paths);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->actions.at("p1").releaseId, std::nullopt);
  EXPECT_EQ(read->failures.at("p2").releaseId, std::nullopt);
  EXPECT_EQ(read->confinement, std::nullopt);
  EXPECT_TRUE(read->postponements.empty());
}

// Follows one project through three postponements, with a clearing between the second and the
// third.
TEST_F(DaemonStatusTest, APostponedDeployKeepsItsFirstTimeUntilItIsCleared) {
  status.started();
  status.deployPostponed("p1", "c1", 700, 1024, "/home/u/.config/cairnfield");
  const records::Instant first = now;
  // The second attempt comes at 10:01 with another commit and less free space, so the entry has to
  // be rewritten while `since` stays at 10:00.
  now += 1min;
  status.deployPostponed("p1", "c2", 650, 1024, "/home/u/.config/cairnfield");
  const auto published = DaemonStatus::read(paths);
  ASSERT_TRUE(published);
  EXPECT_EQ(published->postponements.at("p1"),
            (DaemonPostponement{"c2", 650, 1024, "/home/u/.config/cairnfield", first}))
      << "a newer commit of a project that stays postponed keeps the time it was first postponed";
  EXPECT_EQ(published->toJson()["postponements"].dump(),
            R"({"p1":{"commitSha":"c2","freeMiB":650,"neededMiB":1024,"directory":"/home/u/.config/cairnfield",)"
            R"("since":"2026-12-16T10:00:00.000Z"}})");

  status.postponementCleared("p1");
  EXPECT_TRUE(DaemonStatus::read(paths)->postponements.empty());
  // Now 10:02. With the entry erased there is no earlier time to carry over, so `since` has to be
  // this one.
  now += 1min;
  status.deployPostponed("p1", "c2", 10, 1024, "/home/u/.config/cairnfield");
  EXPECT_EQ(DaemonStatus::read(paths)->postponements.at("p1").since, now) << "a new postponement starts anew";

  // Everything but the -1 is valid, so the refusal can come only from the check on free space.
  files::atomic::write(paths.daemonStatusFile(),
                       R"({"pid":1,"startedAt":"2026-12-16T10:00:00Z","lastHeartbeatAt":null,"actions":{},)"
                       R"("failures":{},"postponements":{"p":{"commitSha":"c","freeMiB":-1,"neededMiB":16,)"
                       R"("directory":"/d","since":"2026-12-16T10:00:00Z"}}})");
  EXPECT_EQ(DaemonStatus::read(paths), std::nullopt) << "a negative free space is refused";
}

TEST_F(DaemonStatusTest, AStatusThatCannotBeWrittenIsLoggedOnceAndTheDaemonGoesOn) {
  // Makes a directory, with another inside it, at the very path where the file belongs, so that
  // writing there fails every time.
  std::filesystem::create_directories(paths.daemonStatusFile() / "in-the-way");
  status.started();
  status.heartbeatSucceeded();
  status.actionStarted("p1", "restart", "a1");
  // The record in memory follows the events even though none of them reached the disk.
  EXPECT_EQ(status.current().actions.size(), 1u);
  std::string warnings = console.err();
  std::size_t count = 0;
  // Three events each tried to publish and failed. Counting the message from one hit to the next
  // shows that a single warning came out of them.
  for (auto at = warnings.find("could not publish"); at != std::string::npos;
       at = warnings.find("could not publish", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << warnings;
}

}  // namespace
}  // namespace cairnfield
