#include "agent/commands/logs.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/capture_console.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/sample_records.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

namespace cairnfield::cli {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kAssignedId = testing::sampleUuid(1, 2);  // "project-1"
const std::string kStaticId = testing::sampleUuid(2, 2);    // "project-2", never deployed
const std::string kGoneId = testing::sampleUuid(9, 9);      // recorded, no longer assigned
const std::string kAssignedRelease = "0123456789abcdef0123456789abcdef01234567-aaaaaaaaaaaa";
const std::string kGoneRelease = "fedcba9876543210fedcba9876543210fedcba98-bbbbbbbbbbbb";

Json recordJson(const std::string& releaseDir) {
  return Json{{"commitSha", "0123456789abcdef0123456789abcdef01234567"},
              {"config", testing::sampleProjectJson(1)["config"]},
              {"process", nullptr},
              {"releaseDir", releaseDir}};
}

// A home as the daemon leaves it: two assigned projects (one deployed), one recorded project no
// longer assigned, and their logs.
class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::writeFile(paths.assignmentsFile(),
                       Json{{"projects", {testing::sampleProjectJson(1), testing::sampleProjectJson(2)}}}.dump());
    testing::writeFile(
        paths.deploymentsFile(),
        Json{{kAssignedId, recordJson((projectDir(kAssignedId) / "releases" / kAssignedRelease).string())},
             {kGoneId, recordJson((projectDir(kGoneId) / "releases" / kGoneRelease).string())}}
            .dump());
    testing::writeFile(logDir(kAssignedId) / "app.log", "listening on 3001\n");
    testing::writeFile(logDir(kAssignedId) / ("build-" + kAssignedRelease + ".log"), "npm ci\nbuilt\n");
    // A later build that has not gone live: the recorded release's log is the latest one.
    testing::writeFile(logDir(kAssignedId) / "build-ffff-cccccccccccc.log", "npm ci\nfailed\n");
    testing::writeFile(logDir(kGoneId) / "app.log", "old application\n");
    testing::writeFile(logDir(kGoneId) / ("build-" + kGoneRelease + ".log"), "old build\n");
  }

  fs::path projectDir(const std::string& id) const { return paths.projectsDir() / id; }
  fs::path logDir(const std::string& id) const { return projectDir(id) / "logs"; }

  struct Run {
    int status = 0;
    std::string printed;
    std::string log;
  };

  // Runs `logs` with `arguments` to its end.
  Run logs(std::vector<std::string> arguments) {
    Run run;
    testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
      testing::CaptureConsole console(loop);
      ExitStatus exitStatus;
      LogsRequest request{paths, console.logger("cli"), &exitStatus, std::move(arguments), [&](std::string_view text) {
                            run.printed += text;
                            return true;
                          }};
      co_await showLogs(std::move(request));
      run.status = exitStatus.value();
      run.log = console.out() + console.err();
    });
    return run;
  }

  testing::TempDir home;
  StatePaths paths{home.path()};
};

TEST_F(LogsTest, PrintsTheChosenLogOrSaysWhyNot) {
  const std::string unknown =
      "[error] [cli] no project \"nope\" on this machine. known projects: project-1, project-2, " + kGoneId +
      " (no longer assigned)\n";
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string printed;
    std::string log;
  } cases[] = {
      {{"project-1"}, 0, "listening on 3001\n", ""},
      {{kAssignedId}, 0, "listening on 3001\n", ""},
      {{"--build", "project-1"}, 0, "npm ci\nbuilt\n", ""},
      {{kGoneId, "--build"}, 0, "old build\n", ""},
      {{kGoneId, "--unknown-option"}, 0, "old application\n", ""},
      {{"nope"}, 1, "", unknown},
      // Only a project still assigned has a name to go by.
      {{"Project-1"},
       1,
       "",
       "[error] [cli] no project \"Project-1\" on this machine. known projects: project-1, "
       "project-2, " +
           kGoneId + " (no longer assigned)\n"},
      {{"project-2"},
       1,
       "",
       "[error] [cli] project \"project-2\" has no application log yet (" + (logDir(kStaticId) / "app.log").string() +
           ")\n"},
      {{"project-2", "--build"},
       1,
       "",
       "[error] [cli] project \"project-2\" has no build log yet (" + logDir(kStaticId).string() + ")\n"},
      {{}, 1, "", "[error] [cli] which project? usage: cairnfield logs <project> [--build] [--follow]\n"},
      {{"--", "--build"},
       1,
       "",
       "[error] [cli] no project \"--build\" on this machine. known projects: project-1, "
       "project-2, " +
           kGoneId + " (no longer assigned)\n"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(::testing::PrintToString(testCase.arguments));
    const Run run = logs(testCase.arguments);
    EXPECT_EQ(run.status, testCase.status);
    EXPECT_EQ(run.printed, testCase.printed);
    EXPECT_EQ(run.log, testCase.log);
  }
}

TEST_F(LogsTest, ReadsTheStateWithoutChangingIt) {
  // Damaged stores read as empty and stay as they are.
  testing::writeFile(paths.deploymentsFile(), "{broken");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(logDir(kAssignedId) / ("build-" + kAssignedRelease + ".log"), now - 1h);
  fs::last_write_time(logDir(kAssignedId) / "build-ffff-cccccccccccc.log", now - 1min);
  std::map<fs::path, std::pair<std::string, fs::file_time_type>> before;
  for (const auto& entry : fs::recursive_directory_iterator(paths.stateDir())) {
    if (entry.is_regular_file()) before[entry.path()] = {testing::readFile(entry.path()), entry.last_write_time()};
  }
  EXPECT_EQ(logs({"project-1"}).printed, "listening on 3001\n");
  EXPECT_EQ(logs({kGoneId}).status, 1);
  EXPECT_EQ(logs({"project-1", "--build"}).printed, "npm ci\nfailed\n") << "the newest build log without a record";
  std::map<fs::path, std::pair<std::string, fs::file_time_type>> after;
  for (const auto& entry : fs::recursive_directory_iterator(paths.stateDir())) {
    if (entry.is_regular_file()) after[entry.path()] = {testing::readFile(entry.path()), entry.last_write_time()};
  }
  EXPECT_EQ(after, before);
}

TEST(KnownProjects, MatchesAnIdFirstThenEveryProjectOfThatName) {
  records::AssignmentsRecord assignments;
  for (int n : {1, 2, 3}) assignments.projects.push_back(records::Project::validate(testing::sampleProjectJson(n)));
  assignments.projects[2].name = "project-1";
  records::DeploymentsFile deployments = records::DeploymentsFile::validate(
      Json{{testing::sampleUuid(2, 2), recordJson("/r/a")}, {testing::sampleUuid(8, 8), recordJson("/r/b")}});
  const std::vector<KnownProject> known = knownProjects(assignments, deployments);
  const KnownProject one{testing::sampleUuid(1, 2), "project-1"};
  const KnownProject two{testing::sampleUuid(2, 2), "project-2"};
  const KnownProject three{testing::sampleUuid(3, 2), "project-1"};
  const KnownProject gone{testing::sampleUuid(8, 8), ""};
  EXPECT_EQ(known, (std::vector<KnownProject>{one, two, three, gone}));

  const std::pair<std::string, std::vector<KnownProject>> cases[] = {
      {"project-1", {one, three}},
      {"project-2", {two}},
      {testing::sampleUuid(3, 2), {three}},
      {testing::sampleUuid(8, 8), {gone}},
      {"", {}},
      {"project", {}},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(matchProjects(known, given), expected) << given;
}

TEST(LatestBuildLog, IsTheRecordedReleasesOrElseTheNewestFile) {
  testing::TempDir home;
  const StatePaths paths(home.path());
  const fs::path dir = paths.projectsDir() / "p" / "logs";
  EXPECT_EQ(latestBuildLogPath(paths, "p", std::nullopt), std::nullopt);
  testing::writeFile(dir / "build-old.log", "");
  testing::writeFile(dir / "build-new.log", "");
  testing::writeFile(dir / "app.log", "");
  testing::writeFile(dir / "build-notes.txt", "");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(dir / "build-old.log", now - 1h);
  fs::last_write_time(dir / "build-new.log", now - 1min);
  fs::last_write_time(dir / "app.log", now);
  fs::last_write_time(dir / "build-notes.txt", now);
  EXPECT_EQ(latestBuildLogPath(paths, "p", std::nullopt), dir / "build-new.log");

  records::DeploymentRecord record =
      records::DeploymentRecord::validate(recordJson((paths.projectsDir() / "p" / "releases" / "old/").string()));
  EXPECT_EQ(latestBuildLogPath(paths, "p", record), dir / "build-old.log");
  record.releaseDir = "/elsewhere/releases/missing";
  EXPECT_EQ(latestBuildLogPath(paths, "p", record), dir / "build-missing.log") << "named even when missing";
}

TEST(LogReader, FollowsAppendsTruncationAndReplacement) {
  testing::TempDir dir;
  const fs::path path = dir / "app.log";
  LogReader reader(path);
  EXPECT_EQ(reader.next(100), "") << "no file yet";
  testing::writeFile(path, "one\ntwo\n");
  EXPECT_EQ(reader.next(5), "one\nt");
  EXPECT_EQ(reader.next(100), "wo\n");
  EXPECT_EQ(reader.next(100), "");
  std::ofstream(path, std::ios::app) << "three\n" << std::flush;
  EXPECT_EQ(reader.next(100), "three\n");

  // Truncated below what was read: from the start again.
  testing::writeFile(path, "new\n");
  EXPECT_EQ(reader.next(100), "new\n");

  // Replaced (as a rotation does): the rest of the old file, then the new one from its start.
  std::ofstream(path, std::ios::app) << "last old line\n" << std::flush;
  testing::writeFile(dir / "next.log", "first of the next file\n");
  fs::rename(dir / "next.log", path);
  EXPECT_EQ(reader.next(100), "last old line\n");
  EXPECT_EQ(reader.next(100), "first of the next file\n");

  // Removed: nothing, and the file that comes back later is read.
  fs::remove(path);
  EXPECT_EQ(reader.next(100), "");
  testing::writeFile(path, "back\n");
  EXPECT_EQ(reader.next(100), "back\n");
}

TEST_F(LogsTest, FollowKeepsPrintingUntilStopped) {
  const fs::path log = logDir(kAssignedId) / "app.log";
  std::string printed;
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    testing::CaptureConsole console(loop);
    ExitStatus exitStatus;
    LogsRequest request{
        paths, console.logger("cli"), &exitStatus, {"project-1", "--follow"}, [&](std::string_view text) {
          printed += text;
          return true;
        }};
    FollowControl follow{10ms, {}};
    CancelSignal stop = follow.stop;
    bool ended = false;
    asio::co_spawn(loop, showLogs(std::move(request), follow), [&](std::exception_ptr) { ended = true; });

    asio::steady_timer timer(loop);
    // Waits until `expected` has been printed, for at most two seconds.
    auto until = [&](const std::string& expected) -> asio::awaitable<void> {
      for (int i = 0; i < 200 && printed != expected; ++i) {
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      EXPECT_EQ(printed, expected);
    };
    co_await until("listening on 3001\n");
    std::ofstream(log, std::ios::app) << "GET /\n" << std::flush;
    co_await until("listening on 3001\nGET /\n");
    // The daemon starts the application again with a fresh log.
    testing::writeFile(log.string() + ".new", "listening again\n");
    fs::rename(log.string() + ".new", log);
    co_await until("listening on 3001\nGET /\nlistening again\n");
    testing::writeFile(log, "");
    testing::writeFile(log, "truncated\n");
    co_await until("listening on 3001\nGET /\nlistening again\ntruncated\n");
    EXPECT_FALSE(ended);

    stop.cancel();
    for (int i = 0; i < 200 && !ended; ++i) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(exitStatus.value(), 0);
    EXPECT_EQ(console.out() + console.err(), "");
  });
}

TEST_F(LogsTest, EndsWhenNobodyReadsAnyMore) {
  testing::writeFile(logDir(kAssignedId) / "app.log", std::string(300 * 1024, 'x'));
  std::size_t calls = 0;
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    testing::CaptureConsole console(loop);
    ExitStatus exitStatus;
    LogsRequest request{paths, console.logger("cli"), &exitStatus, {"project-1", "--follow"}, [&](std::string_view) {
                          ++calls;
                          return false;
                        }};
    co_await showLogs(std::move(request));
  });
  EXPECT_EQ(calls, 1u);
}

}  // namespace
}  // namespace cairnfield::cli
