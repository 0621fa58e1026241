/*
 * Runs a real store over a temporary home directory and checks the value in memory against
 * assignments.json on disk. Replies come from sample JSON passed through HeartbeatReply::validate,
 * go in through updateAll, and are read back through current or hydrate. Two rules run through the
 * cases: the value in memory decides whether a write is needed, and a write that fails must leave
 * that value as it was.
 */
#include "agent/state/assignments_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fstream>

#include "agent/base/files.hpp"
#include "agent/base/process_exit.hpp"
#include "tests/support/capture_console.hpp"
#include "tests/support/sample_records.hpp"
#include "tests/support/temp_dir.hpp"

namespace cairnfield {
namespace {

namespace fs = std::filesystem;
using records::AssignmentsRecord;
using records::HeartbeatReply;
using testing::sampleHeartbeatReplyJson;

class AssignmentsStoreTest : public ::testing::Test {
 protected:
  // Declaration order matters: the console needs the loop, the paths need the home, and the store
  // needs both paths and console.
  boost::asio::io_context loop;
  testing::CaptureConsole console{loop};
  testing::TempDir home;
  StatePaths paths{home.path()};
  AssignmentsStore store{paths, console.logger("cairnfield")};

  std::string fileText() { return files::readText(paths.assignmentsFile()); }
  void put(const std::string& text) {
    files::ensureFile(paths.assignmentsFile());
    std::ofstream(paths.assignmentsFile()) << text;
  }
};

TEST_F(AssignmentsStoreTest, StartsEmptyAndHandsOutCopies) {
  EXPECT_TRUE(store.current().projects.empty());
  EXPECT_TRUE(store.hydrate().projects.empty()) << "no file: the default";
  store.updateAll(HeartbeatReply::validate(sampleHeartbeatReplyJson(2)));

  auto copy = store.current();
  copy.projects.clear();
  EXPECT_EQ(store.current().projects.size(), 2u) << "changing a copy must not change the store";
  EXPECT_EQ(store.current(), store.current());
}

TEST_F(AssignmentsStoreTest, WritesTheIndentedRecordAndReadsItBack) {
  const auto reply = HeartbeatReply::validate(sampleHeartbeatReplyJson(3));
  store.updateAll(reply);
  const auto expected = AssignmentsRecord{reply.projects}.toJson();
  EXPECT_EQ(fileText(), expected.dump(2));
  EXPECT_EQ(fileText().back(), '}') << "no line break at the end";
  EXPECT_EQ(Json::parse(fileText())["projects"][0]["updatedOn"], "2026-12-03T10:00:00.000Z")
      << "points in time are written as ISO text";

  // A second store starts empty, so the projects it returns can only have come from the file.
  AssignmentsStore reopened(paths, console.logger("cairnfield"));
  EXPECT_EQ(reopened.hydrate().projects, reply.projects);

  store.updateAll(HeartbeatReply::validate(sampleHeartbeatReplyJson(0)));
  EXPECT_EQ(fileText(), "{\n  \"projects\": []\n}");
}

TEST_F(AssignmentsStoreTest, UnchangedAssignmentsAreNotWrittenEvenWhenTheFileIsGone) {
  store.updateAll(HeartbeatReply::validate(sampleHeartbeatReplyJson(2, testing::sampleUuid(1, 1))));
  // With the file removed, a needless write would show as a file that reappears.
  fs::remove(paths.assignmentsFile());
  // Same projects, another agent id: nothing to write.
  store.updateAll(HeartbeatReply::validate(sampleHeartbeatReplyJson(2, testing::sampleUuid(2, 2))));
  EXPECT_FALSE(fs::exists(paths.assignmentsFile()));

  store.updateAll(HeartbeatReply::validate(sampleHeartbeatReplyJson(1)));
  EXPECT_TRUE(fs::exists(paths.assignmentsFile()));
}

TEST_F(AssignmentsStoreTest, DamagedFileFallsBackToEmptyAndStaysUntilTheNextChange) {
  auto reply = sampleHeartbeatReplyJson(2);
  // The two domains differ only in case. The reply stays raw JSON, never validated here, so that
  // the broken project reaches the file.
  reply["projects"][1]["config"]["domains"] = {"a.example.com", "A.example.com"};
  const std::string damaged[] = {
      Json{{"projects", reply["projects"]}}.dump(2),  // one project breaks a rule
      "{\"projects\": [",                             // not JSON
      "[]",                                           // wrong kind
  };
  for (const auto& text : damaged) {
    // One project differs from the empty list the previous round left, so memory is filled again.
    // The empty result of hydrate below then has to come from the damaged text and not from a
    // value that was empty anyway.
    store.updateAll(HeartbeatReply::validate(sampleHeartbeatReplyJson(1)));
    put(text);
    EXPECT_TRUE(store.hydrate().projects.empty()) << text;
    EXPECT_EQ(fileText(), text) << "the damaged file stays on disk";
    // hydrate left the empty list in memory, and zero projects equal it, so no write replaces the
    // damaged text.
    store.updateAll(HeartbeatReply::validate(sampleHeartbeatReplyJson(0)));
    EXPECT_EQ(fileText(), text) << "an unchanged (empty) value writes nothing";
  }
}

TEST_F(AssignmentsStoreTest, UnwritableFileIsLoggedAsCriticalAndFatal) {
  const auto reply = HeartbeatReply::validate(sampleHeartbeatReplyJson(1));
  // A directory at the file's own path makes the write fail while the state directory itself is
  // fine.
  fs::create_directories(paths.assignmentsFile() / "in-the-way");
  try {
    store.updateAll(reply);
    ADD_FAILURE() << "the failed write raised nothing";
  } catch (const FatalError& fatal) {
    EXPECT_EQ(fatal.status(), 1);
    // rethrow_if_nested does nothing when no exception is nested, so this also fails if the cause
    // was lost.
    EXPECT_THROW(std::rethrow_if_nested(fatal), fs::filesystem_error) << "the write's failure is the cause";
  }
  EXPECT_THAT(console.err(),
              ::testing::StartsWith("[error] [cairnfield] 🚨 failed to write " + paths.assignmentsFile().string() +
                                    " to disk. this is a critical bug. exiting now"));
  EXPECT_TRUE(fs::is_directory(paths.assignmentsFile() / "in-the-way"));
  EXPECT_TRUE(store.current().projects.empty()) << "the value in memory must not run ahead of the file";
}

TEST_F(AssignmentsStoreTest, ParentThatCannotBeCreatedIsRaisedToTheCaller) {
  // Here a file takes the state directory's path, so the parent cannot be made and the caller gets
  // a filesystem_error, where the test above gets a FatalError.
  files::ensureFile(paths.stateDir());
  std::ofstream(paths.stateDir()) << "a file where the state directory belongs";
  EXPECT_THROW(store.updateAll(HeartbeatReply::validate(sampleHeartbeatReplyJson(1))), fs::filesystem_error);
  EXPECT_TRUE(store.current().projects.empty()) << "the value in memory must not run ahead of the file";
}

}  // namespace
}  // namespace cairnfield
