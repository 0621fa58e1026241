/*
 * Runs `showLogs` and its helpers on state directories written to disk and compares what they
 * print, log and return. `LogsHome` lays out two assigned projects, a project no longer assigned
 * and their logs, can add a daemon's status with its lock held, and runs the command to its end.
 * `FollowedLogs` instead starts a following run beside the test's own coroutine on the same loop;
 * the test changes the log files and waits for the printed text to catch up. The sample ids,
 * commits and release names are shared between the files written and the texts expected.
 */
#include "agent/commands/logs.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/state/daemon_lock.hpp"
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

// A `logs --follow` run on the loop, what it printed, and waits on it (each for at most two seconds).
class FollowedLogs {
 public:
  // Looks every 10 ms instead of the default 200 ms, to keep the waits short. The request points
  // at `exitStatus_` and its callbacks capture `this`, so the object must stay alive until the run
  // has ended: await `stop()` before it goes out of scope.
  FollowedLogs(asio::io_context& loop, const StatePaths& paths, std::vector<std::string> arguments)
      : console_(loop), timer_(loop), follow_(10ms, CancelSignal()) {
    LogsRequest request{paths, console_.logger("cli"), &exitStatus_, std::move(arguments),
                        [this](std::string_view text) {
                          printed_ += text;
                          return true;
                        }};
    // `follow_` is copied into the task, and `stop()` cancels the member, so this relies on copies
    // of a `CancelSignal` sharing their state. An exception also counts as an end and is not
    // reported here; it shows as missing text or as `ended()` being true too early.
    asio::co_spawn(loop, showLogs(std::move(request), follow_), [this](std::exception_ptr) { ended_ = true; });
  }

  // Waits until exactly `expected` has been printed.
  asio::awaitable<void> until(std::string expected) {
    // 200 rounds of 10 ms make the two seconds. The whole text is compared, so a line printed
    // twice or out of order never matches and the wait runs out. `expected` is a copy because the
    // coroutine suspends while it still needs it.
    for (int i = 0; i < 200 && printed_ != expected; ++i) co_await pause();
    EXPECT_EQ(printed_, expected);
  }

  // Stops the follow and waits until it has ended.
  asio::awaitable<void> stop() {
    follow_.stop.cancel();
    // Cancelling only asks for the end. The task may be in a pause or between two chunks, and it
    // uses this object until its completion handler has run.
    for (int i = 0; i < 200 && !ended_; ++i) co_await pause();
    EXPECT_TRUE(ended_);
  }

  bool ended() const { return ended_; }
  const ExitStatus& exitStatus() const { return exitStatus_; }
  std::string consoleText() const { return console_.out() + console_.err(); }

 private:
  asio::awaitable<void> pause() {
    // There is one timer for all waits, and setting its expiry cancels a wait still pending on it,
    // so `until` and `stop` must be awaited one after the other.
    timer_.expires_after(10ms);
    co_await timer_.async_wait(asio::use_awaitable);
  }

  testing::CaptureConsole console_;
  asio::steady_timer timer_;
  FollowControl follow_;
  ExitStatus exitStatus_;
  std::string printed_;
  bool ended_ = false;
};

const std::string kAssignedId = testing::sampleUuid(1, 2);  // "project-1"
const std::string kStaticId = testing::sampleUuid(2, 2);    // "project-2", never deployed
const std::string kGoneId = testing::sampleUuid(9, 9);      // recorded, no longer assigned
const std::string kLiveSha = "0123456789abcdef0123456789abcdef01234567";
// Commit, dash and 12 hexadecimal digits: the form from which `chooseBuildLog` can tell the commit
// by the file name alone. Names of another form give a headline without a commit.
const std::string kAssignedRelease = kLiveSha + "-aaaaaaaaaaaa";
const std::string kGoneSha = "fedcba9876543210fedcba9876543210fedcba98";
const std::string kGoneRelease = kGoneSha + "-bbbbbbbbbbbb";
// A later build of project-1 that did not go live, and one later still.
const std::string kFailedSha = "b0b1b2b3" + std::string(32, 'b');
// Headlines shorten a commit to seven characters, so this one appears as b0b1b2b in the expected
// texts.
const std::string kFailedRelease = kFailedSha + "-cccccccccccc";
const std::string kNextSha = "c0c1c2c3" + std::string(32, 'c');
const std::string kNextRelease = kNextSha + "-dddddddddddd";

// The commit and the directory are set independently: with the default commit, a release directory
// of any name still counts as a deployment of `kLiveSha`.
Json recordJson(const std::string& releaseDir, const std::string& commitSha = kLiveSha) {
  return Json{{"commitSha", commitSha},
              {"config", testing::sampleProjectJson(1)["config"]},
              {"process", nullptr},
              {"releaseDir", releaseDir}};
}

// A failed deploy as the daemon publishes it; an earlier daemon named no release.
Json failedDeployJson(const std::string& commitSha, const std::optional<std::string>& releaseId,
                      const std::string& error) {
  Json failure = {{"commitSha", commitSha},
                  {"failedAt", "2026-12-16T10:05:10.000Z"},
                  {"retryAfter", "2026-12-16T10:15:10.000Z"},
                  {"error", error}};
  // The key is left out, not set to null, when there is no release id.
  if (releaseId) failure["releaseId"] = *releaseId;
  return failure;
}

Json deployUnderWayJson(const std::string& commitSha, const std::string& releaseId) {
  return {{"kind", "deploy"},
          {"commitSha", commitSha},
          {"startedAt", "2026-12-16T10:05:30.000Z"},
          {"releaseId", releaseId}};
}

// Keeps the log text handed to `print` apart from the command's own console messages, so a case
// can tell an error from output.
struct LogsRun {
  int status = 0;
  std::string printed;
  std::string log;
};

// A home as the daemon leaves it: two assigned projects (one deployed), one recorded project no
// longer assigned, and their logs; project-1 has a newer build that did not go live.
class LogsHome {
 public:
  LogsHome() {
    testing::writeFile(paths.assignmentsFile(),
                       Json{{"projects", {testing::sampleProjectJson(1), testing::sampleProjectJson(2)}}}.dump());
    // The last component of `releaseDir` is what marks a build as the deployed one. Only the path
    // is recorded; the release directories themselves are not created. project-2 gets neither a
    // record nor logs.
    testing::writeFile(
        paths.deploymentsFile(),
        Json{{kAssignedId, recordJson((projectDir(kAssignedId) / "releases" / kAssignedRelease).string())},
             {kGoneId, recordJson((projectDir(kGoneId) / "releases" / kGoneRelease).string(), kGoneSha)}}
            .dump());
    testing::writeFile(logDir(kAssignedId) / "app.log", "listening on 3001\n");
    buildLog(kAssignedId, kAssignedRelease, "npm ci\nbuilt\n", 1h);
    // One minute old against one hour for the deployed build, so this is the newest build log, the
    // one shown when no daemon status points to another.
    buildLog(kAssignedId, kFailedRelease, "npm ci\nfailed\n", 1min);
    testing::writeFile(logDir(kGoneId) / "app.log", "old application\n");
    buildLog(kGoneId, kGoneRelease, "old build\n", 2h);
  }

  fs::path projectDir(const std::string& id) const { return paths.projectsDir() / id; }
  fs::path logDir(const std::string& id) const { return projectDir(id) / "logs"; }

  // Writes a build log last modified `age` ago: the kernel's file times are too coarse to order
  // files written one after the other.
  void buildLog(const std::string& id, const std::string& releaseId, const std::string& text,
                std::chrono::seconds age) {
    const fs::path path = logDir(id) / ("build-" + releaseId + ".log");
    testing::writeFile(path, text);
    // Has to follow the write, which sets the modification time itself.
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  }

  // The status a daemon published, with `actions` and `failures` by project id; a running daemon
  // (this process) holds the lock, one that ended does not.
  void daemon(Json actions, Json failures, bool running = true) {
    // The lock is taken once and kept as long as the home. With `running` false no lock is taken,
    // but one from an earlier call would stay held.
    if (running && !lock_) lock_ = DaemonLock::acquire(paths);
    // The pid is this process's in both cases, because the status counts only when it equals the
    // lock holder's. A daemon that has ended therefore differs from a running one by the lock
    // alone.
    testing::writeFile(paths.daemonStatusFile(), Json{{"pid", ::getpid()},
                                                      {"startedAt", "2026-12-16T10:00:00.000Z"},
                                                      {"lastHeartbeatAt", nullptr},
                                                      {"actions", std::move(actions)},
                                                      {"failures", std::move(failures)}}
                                                     .dump());
  }

  // Runs `logs` with `arguments` to its end.
  LogsRun logs(std::vector<std::string> arguments) {
    LogsRun run;
    // The lambda captures `run` and `arguments` by reference, which works because `runLoop`
    // returns only after the coroutine is done.
    testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
      testing::CaptureConsole console(loop);
      ExitStatus exitStatus;
      LogsRequest request{paths, console.logger("cli"), &exitStatus, std::move(arguments), [&](std::string_view text) {
                            run.printed += text;
                            return true;
                          }};
      // Uses the default follow control, whose signal nobody here can cancel, and `print` keeps
      // answering true: `--follow` in the arguments would never come to an end.
      co_await showLogs(std::move(request));
      run.status = exitStatus.value();
      run.log = console.out() + console.err();
    });
    return run;
  }

  // Declared before `paths`, which is initialized from it, and before `lock_`, so that the lock is
  // released before the directory is removed.
  testing::TempDir home;
  StatePaths paths{home.path()};

 private:
  std::optional<DaemonLock> lock_;
};

// Inheriting the home gives each test a fresh one and lets it use `paths`, `logs` and the rest by
// their plain names.
class LogsTest : public ::testing::Test, protected LogsHome {};

TEST_F(LogsTest, PrintsTheChosenLogOrSaysWhyNot) {
  const std::string unknown =
      "[error] [cli] no project \"nope\" on this machine. known projects: project-1, project-2, " + kGoneId +
      " (no longer assigned)\n";
  // The cases share one home, since the command only reads it. Among them: options may stand
  // before or after the project, an unknown option is ignored, names are case-sensitive, and after
  // `--` even `--build` is taken as a project.
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string printed;
    std::string log;
  } cases[] = {
      {{"project-1"}, 0, "listening on 3001\n", ""},
      {{kAssignedId}, 0, "listening on 3001\n", ""},
      {{"--build", "project-1"},
       0,
       "build log of commit b0b1b2b (release " + kFailedRelease +
           "): did not go live: it failed or was interrupted; the deployed commit is 0123456\nnpm ci\nfailed\n",
       ""},
      {{kGoneId, "--build"},
       0,
       "build log of commit fedcba9 (release " + kGoneRelease + "): went live; it is the deployed release\nold build\n",
       ""},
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
    const LogsRun run = logs(testCase.arguments);
    EXPECT_EQ(run.status, testCase.status);
    EXPECT_EQ(run.printed, testCase.printed);
    EXPECT_EQ(run.log, testCase.log);
  }
}

// Each case on a fresh home: project-1 deployed at kLiveSha, a newer build of kFailedSha that did
// not go live.
TEST(LogsBuildTest, SaysWhoseBuildTheLogHoldsAndWhatBecameOfIt) {
  const std::string failedLog = "npm ci\nfailed\n";
  // Expected when neither the daemon's status nor the record claims the newest build; the deployed
  // commit then comes from the record.
  const std::string notLive = "build log of commit b0b1b2b (release " + kFailedRelease +
                              "): did not go live: it failed or was interrupted; the deployed commit is 0123456\n";
  const std::string failed =
      "build log of commit b0b1b2b (release " + kFailedRelease + "): failed: npm ERR! missing script: build\n";
  const std::string fetchFailed = "git fetch failed: could not read from remote";
  // `arrange` changes a fresh home before the run. `printed` is the optional note, the headline
  // and then the log, in that order.
  const struct {
    std::string name;
    std::function<void(LogsHome&)> arrange;
    std::string project = "project-1";
    int status = 0;
    std::string printed;
    std::string log = "";  // "{projects}" stands for the home's projects directory
  } cases[] = {
      {"no daemon runs", [](LogsHome&) {}, "project-1", 0, notLive + failedLog},
      {"a daemon that has ended since tells nothing, nor one that started again",
       [](LogsHome& h) {
         // The lock is not held, so the published failure is passed over, although its release is
         // that of the newest log.
         h.daemon(Json::object(), {{kAssignedId, failedDeployJson(kFailedSha, kFailedRelease, "npm ERR!")}}, false);
       },
       "project-1", 0, notLive + failedLog},
      {"the running daemon's failed deploy",
       [](LogsHome& h) {
         h.daemon(Json::object(),
                  {{kAssignedId, failedDeployJson(kFailedSha, kFailedRelease, "npm ERR! missing script: build")}});
       },
       "project-1", 0, failed + failedLog},
      {"a failed deploy that an earlier daemon named by its commit alone",
       [](LogsHome& h) {
         // Without a release id the log is found as the newest file, and the failure is matched to
         // it by comparing its commit with the one in the file name.
         h.daemon(Json::object(),
                  {{kAssignedId, failedDeployJson(kFailedSha, std::nullopt, "npm ERR! missing script: build")}});
       },
       "project-1", 0, failed + failedLog},
      {"a deploy under way, building",
       [](LogsHome& h) {
         // The release under way has its log, so that log is chosen by name. The older failure is
         // published as well, but the deploy under way takes precedence.
         h.buildLog(kAssignedId, kNextRelease, "npm ci\n", 1s);
         h.daemon({{kAssignedId, deployUnderWayJson(kNextSha, kNextRelease)}},
                  {{kAssignedId, failedDeployJson(kFailedSha, kFailedRelease, "npm ERR! missing script: build")}});
       },
       "project-1", 0, "build log of commit c0c1c2c (release " + kNextRelease + "): its deploy is under way\nnpm ci\n"},
      {"a deploy under way, not building yet",
       [](LogsHome& h) {
         // No log exists for the release under way, so a note says so and the newest log is shown
         // instead. That one belongs to the published failure, hence the failed headline below the
         // note.
         h.daemon({{kAssignedId, deployUnderWayJson(kNextSha, kNextRelease)}},
                  {{kAssignedId, failedDeployJson(kFailedSha, kFailedRelease, "npm ERR! missing script: build")}});
       },
       "project-1", 0,
       "a deploy of commit c0c1c2c is under way and has not started its build yet\n" + failed + failedLog},
      {"a deploy that failed before its build",
       [&](LogsHome& h) {
         // The failure names a release without a log: its error goes into the note, and the older
         // build that is shown must not be blamed for it.
         h.daemon(Json::object(), {{kAssignedId, failedDeployJson(kNextSha, kNextRelease, fetchFailed)}});
       },
       "project-1", 0,
       "the latest deploy, of commit c0c1c2c, failed before its build: " + fetchFailed + "\n" + notLive + failedLog},
      {"the deployed release's own log",
       [](LogsHome& h) { fs::remove(h.logDir(kAssignedId) / ("build-" + kFailedRelease + ".log")); }, "project-1", 0,
       "build log of commit 0123456 (release " + kAssignedRelease +
           "): went live; it is the deployed release\nnpm ci\nbuilt\n"},
      {"a deploy that failed once its release was live",
       [](LogsHome& h) {
         // With the newer log gone, the deployed release's log is the one left. It is both
         // recorded and named by the failure, which gives the combined outcome.
         fs::remove(h.logDir(kAssignedId) / ("build-" + kFailedRelease + ".log"));
         h.daemon(Json::object(),
                  {{kAssignedId, failedDeployJson(kLiveSha, kAssignedRelease, "cannot remove the old release")}});
       },
       "project-1", 0,
       "build log of commit 0123456 (release " + kAssignedRelease +
           "): went live, then its deploy failed: cannot remove the old release\nnpm ci\nbuilt\n"},
      {"a first deploy that failed before its build",
       [&](LogsHome& h) {
         // project-2 has no log to fall back on, so nothing is printed and the note ends up in the
         // error message instead.
         h.daemon(Json::object(), {{kStaticId, failedDeployJson(kNextSha, kNextRelease, fetchFailed)}});
       },
       "project-2", 1, "",
       "[error] [cli] project \"project-2\" has no build log yet ({projects}/" + kStaticId + "/logs" +
           "): the latest deploy, of commit c0c1c2c, failed before its build: " + fetchFailed + "\n"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // A new home for each case, because `arrange` removes logs, adds logs and takes the lock.
    LogsHome home;
    testCase.arrange(home);
    const LogsRun run = home.logs({testCase.project, "--build"});
    EXPECT_EQ(run.status, testCase.status);
    EXPECT_EQ(run.printed, testCase.printed);
    std::string log = testCase.log;
    // The temporary path is known only at run time. One replacement is enough, as no expected text
    // holds the placeholder more than once.
    if (const auto at = log.find("{projects}"); at != std::string::npos) {
      log.replace(at, std::string_view("{projects}").size(), home.paths.projectsDir().string());
    }
    EXPECT_EQ(run.log, log);
  }
}

TEST_F(LogsTest, ReadsTheStateWithoutChangingIt) {
  // Damaged stores read as empty and stay as they are.
  testing::writeFile(paths.deploymentsFile(), "{broken");
  // Keyed by path with content and modification time, so an added or removed file shows, and so
  // does one rewritten with the same text.
  std::map<fs::path, std::pair<std::string, fs::file_time_type>> before;
  for (const auto& entry : fs::recursive_directory_iterator(paths.stateDir())) {
    if (entry.is_regular_file()) before[entry.path()] = {testing::readFile(entry.path()), entry.last_write_time()};
  }
  EXPECT_EQ(logs({"project-1"}).printed, "listening on 3001\n");
  // This project was known from its deployment record alone; with the record unreadable it is an
  // unknown project.
  EXPECT_EQ(logs({kGoneId}).status, 1);
  EXPECT_EQ(logs({"project-1", "--build"}).printed,
            "build log of commit b0b1b2b (release " + kFailedRelease +
                "): did not go live: it failed or was interrupted; nothing is deployed\nnpm ci\nfailed\n")
      << "the newest build log without a record";
  std::map<fs::path, std::pair<std::string, fs::file_time_type>> after;
  for (const auto& entry : fs::recursive_directory_iterator(paths.stateDir())) {
    if (entry.is_regular_file()) after[entry.path()] = {testing::readFile(entry.path()), entry.last_write_time()};
  }
  EXPECT_EQ(after, before);
}

TEST(KnownProjects, MatchesAnIdFirstThenEveryProjectOfThatName) {
  records::AssignmentsRecord assignments;
  for (int n : {1, 2, 3}) assignments.projects.push_back(records::Project::validate(testing::sampleProjectJson(n)));
  // Gives the first and the third project the same name, to make that name ambiguous.
  assignments.projects[2].name = "project-1";
  // One record belongs to an assigned project, which must not be listed twice; the other to an
  // unassigned one, which comes last and has no name.
  records::DeploymentsFile deployments = records::DeploymentsFile::validate(
      Json{{testing::sampleUuid(2, 2), recordJson("/r/a")}, {testing::sampleUuid(8, 8), recordJson("/r/b")}});
  const std::vector<KnownProject> known = knownProjects(assignments, deployments);
  const KnownProject one{testing::sampleUuid(1, 2), "project-1"};
  const KnownProject two{testing::sampleUuid(2, 2), "project-2"};
  const KnownProject three{testing::sampleUuid(3, 2), "project-1"};
  const KnownProject gone{testing::sampleUuid(8, 8), ""};
  EXPECT_EQ(known, (std::vector<KnownProject>{one, two, three, gone}));

  // An id names its project alone even when another shares its name. Empty text matches nothing,
  // not even the project whose name is empty, and the start of a name is no match.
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

TEST(ChooseBuildLog, IsTheNewestBuildLogFileTellingItsReleaseFromItsName) {
  testing::TempDir home;
  const StatePaths paths(home.path());
  const fs::path dir = paths.projectsDir() / "p" / "logs";
  // There is no logs directory yet; that counts as having no build log and is not an error.
  EXPECT_EQ(chooseBuildLog(paths, "p", std::nullopt, {}).path, std::nullopt);
  // The last three must be passed over: one lacks the prefix, one the suffix, and one has no
  // release id between them. They keep their fresh times, so any that slipped through would win as
  // the newest.
  for (const char* name : {"build-old.log", "build-new.log", "app.log", "build-notes.txt", "build-.log"}) {
    testing::writeFile(dir / name, "");
  }
  // Matches the name pattern but is a directory, so it must not be taken for a log.
  fs::create_directories(dir / "build-directory.log");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(dir / "build-old.log", now - 1h);
  fs::last_write_time(dir / "build-new.log", now - 1min);
  const BuildLogChoice newest = chooseBuildLog(paths, "p", std::nullopt, {});
  EXPECT_EQ(newest.path, dir / "build-new.log");
  EXPECT_EQ(newest.headline,
            "build log of release new: did not go live: it failed or was interrupted; nothing is deployed")
      << "a release name of another form tells no commit";

  // The record's directory names its release, also when written with a trailing "/".
  const records::DeploymentRecord record =
      records::DeploymentRecord::validate(recordJson((paths.projectsDir() / "p" / "releases" / "new/").string()));
  // The commit comes from the record here, since the release name "new" tells none.
  EXPECT_EQ(chooseBuildLog(paths, "p", record, {}).headline,
            "build log of commit 0123456 (release new): went live; it is the deployed release");
}

TEST(LogReader, FollowsAppendsTruncationAndReplacement) {
  testing::TempDir dir;
  const fs::path path = dir / "app.log";
  LogReader reader(path);
  EXPECT_EQ(reader.next(100), "") << "no file yet";
  testing::writeFile(path, "one\ntwo\n");
  // Five of the eight bytes: the limit cuts in the middle of a line, and the next call goes on
  // from there.
  EXPECT_EQ(reader.next(5), "one\nt");
  EXPECT_EQ(reader.next(100), "wo\n");
  EXPECT_EQ(reader.next(100), "");
  std::ofstream(path, std::ios::app) << "three\n" << std::flush;
  EXPECT_EQ(reader.next(100), "three\n");

  // Truncated below what was read: from the start again.
  testing::writeFile(path, "new\n");
  // 14 bytes had been read (8, then 6) and the file now has 4, so the offset goes back to the
  // start.
  EXPECT_EQ(reader.next(100), "new\n");

  // Replaced (as a rotation does): the rest of the old file, then the new one from its start.
  std::ofstream(path, std::ios::app) << "last old line\n" << std::flush;
  testing::writeFile(dir / "next.log", "first of the next file\n");
  // Renaming puts a different file at the path, while the reader still holds the old one and can
  // read its last line.
  fs::rename(dir / "next.log", path);
  EXPECT_EQ(reader.next(100), "last old line\n");
  // The text of the two files is never joined in one result: the first call returned the rest of
  // the old file, and this one finds it at its end and moves on.
  EXPECT_EQ(reader.next(100), "first of the next file\n");

  // Removed: nothing, and the file that comes back later is read.
  fs::remove(path);
  // The reader keeps the removed file open, so its inode cannot be reused and the file written
  // next is recognized as another one.
  EXPECT_EQ(reader.next(100), "");
  testing::writeFile(path, "back\n");
  EXPECT_EQ(reader.next(100), "back\n");
}

TEST_F(LogsTest, FollowKeepsPrintingUntilStopped) {
  // A build log is followed the same way, after its headline, which comes once.
  const struct {
    // The two cases can share a home because they change different log files.
    std::vector<std::string> arguments;
    fs::path log;
    std::string first;
  } cases[] = {
      {{"project-1", "--follow"}, logDir(kAssignedId) / "app.log", "listening on 3001\n"},
      {{"project-1", "--build", "--follow"},
       logDir(kAssignedId) / ("build-" + kFailedRelease + ".log"),
       "build log of commit b0b1b2b (release " + kFailedRelease +
           "): did not go live: it failed or was interrupted; the deployed commit is 0123456\nnpm ci\nfailed\n"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(::testing::PrintToString(testCase.arguments));
    const fs::path& log = testCase.log;
    const std::string& first = testCase.first;
    testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
      FollowedLogs followed(loop, paths, testCase.arguments);
      const auto until = [&](const std::string& expected) { return followed.until(expected); };
      co_await until(first);
      std::ofstream(log, std::ios::app) << "GET /\n" << std::flush;
      co_await until(first + "GET /\n");
      // The daemon starts the application again with a fresh log.
      testing::writeFile(log.string() + ".new", "listening again\n");
      // Written aside and renamed, so that the path never lacks a file and the new one appears
      // complete.
      fs::rename(log.string() + ".new", log);
      co_await until(first + "GET /\nlistening again\n");
      testing::writeFile(log, "");
      // These 10 bytes are fewer than the 16 read from this file, so the reader starts over even
      // if it looks only after both writes.
      testing::writeFile(log, "truncated\n");
      co_await until(first + "GET /\nlistening again\ntruncated\n");
      // Reaching the end of a log must not end a follow.
      EXPECT_FALSE(followed.ended());

      co_await followed.stop();
      EXPECT_EQ(followed.exitStatus().value(), 0);
      EXPECT_EQ(followed.consoleText(), "");
    });
  }
}

TEST_F(LogsTest, ReadsAcrossRotatedFilesOldestFirstAndFollowsAcrossRotations) {
  const fs::path log = logDir(kAssignedId) / "app.log";
  testing::writeFile(log.string() + ".4", "1\n");
  testing::writeFile(log.string() + ".2", "2\n");  // a gap in the numbers changes nothing
  testing::writeFile(log.string() + ".1", "3\n");
  // Lies beside the rotated files without a number and must not be read as one of them.
  testing::writeFile(log.string() + ".lock", "");
  testing::writeFile(log, "4\n");
  EXPECT_EQ(logs({"project-1"}).printed, "1\n2\n3\n4\n");
  const fs::path build = logDir(kAssignedId) / ("build-" + kFailedRelease + ".log");
  testing::writeFile(build.string() + ".1", "npm ci\n");
  // The leading newline ends the headline, so the rotated part must come directly after it. The
  // file ending in `.1` was written last, yet it is not taken for a build log itself, as its name
  // does not end in `.log`.
  EXPECT_THAT(logs({"project-1", "--build"}).printed, ::testing::EndsWith("\nnpm ci\nnpm ci\nfailed\n"));

  // What a log writer does: the file is moved one older, a new one takes its place.
  const auto rotate = [&] {
    // Goes from the oldest to the current file, so that each name has been vacated before the next
    // file moves to it. Only `.4` is overwritten, which drops the oldest.
    for (int index = 3; index >= 0; --index) {
      const std::string from = index == 0 ? log.string() : log.string() + "." + std::to_string(index);
      if (fs::exists(from)) fs::rename(from, log.string() + "." + std::to_string(index + 1));
    }
  };
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    FollowedLogs followed(loop, paths, {"project-1", "--follow"});
    const auto until = [&](const std::string& expected) { return followed.until(expected); };
    co_await until("1\n2\n3\n4\n");
    // The end of the file is written just before it is rotated away: it is read before the new file.
    std::ofstream(log, std::ios::app) << "5\n" << std::flush;
    // Nothing is awaited between the append and the new file, so the follow finds the rotation
    // already done and has to read "5" from the file it holds.
    rotate();
    testing::writeFile(log, "6\n");
    co_await until("1\n2\n3\n4\n5\n6\n");
    // Two rotations between two looks: the file between them is read too.
    std::ofstream(log, std::ios::app) << "7\n" << std::flush;
    rotate();
    testing::writeFile(log, "8\n");
    // The file held is now `.1` moved on to `.2`, and "8" is in `.1`. The reader has to find its
    // own file among the rotated ones and step to the next newer; going straight to the path would
    // skip "8".
    rotate();
    testing::writeFile(log, "9\n");
    co_await until("1\n2\n3\n4\n5\n6\n7\n8\n9\n");
    co_await followed.stop();
  });
}

TEST_F(LogsTest, EndsWhenNobodyReadsAnyMore) {
  // 300 KiB is more than four chunks of 64 KiB, so a run that ignored the answer would call
  // `print` five times.
  testing::writeFile(logDir(kAssignedId) / "app.log", std::string(300 * 1024, 'x'));
  std::size_t calls = 0;
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    testing::CaptureConsole console(loop);
    ExitStatus exitStatus;
    LogsRequest request{paths, console.logger("cli"), &exitStatus, {"project-1", "--follow"}, [&](std::string_view) {
                          ++calls;
                          return false;
                        }};
    // Returns although `--follow` is given and nothing cancels it: the false from `print` is what
    // ends the run.
    co_await showLogs(std::move(request));
  });
  // The application log has no headline, and empty text is not handed to `print`, so the one call
  // is for the first chunk.
  EXPECT_EQ(calls, 1u);
}

}  // namespace
}  // namespace cairnfield::cli
