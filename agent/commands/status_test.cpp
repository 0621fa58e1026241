/*
 * Tests the command from state files to printed text. A fixture writes the files into a temporary
 * home, readStatusReport turns them into a report, and the view renders it as a table or JSON for
 * comparison. The test process itself plays both the daemon, by holding the lock, and the live
 * servers, by lending its pid and start time, so the lock and /proc are the real ones. Tests of
 * the view pass in a fixed time and compare exact text; those of the whole command run on the
 * system clock and look only for parts that do not depend on it.
 */
#include "agent/commands/status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "agent/commands/status_report.hpp"
#include "agent/commands/status_view.hpp"
#include "agent/host/processes/start_time.hpp"
#include "agent/state/daemon_lock.hpp"
#include "tests/support/capture_console.hpp"
#include "tests/support/sample_records.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

namespace cairnfield::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::sampleProjectJson;
using testing::writeFile;

// Written into agent.json, then searched for in both renderings, which must not contain it.
constexpr std::string_view kToken = "agent-token-that-never-shows";
// Forty characters, the length of a full SHA-1 commit id. The table shows the first seven,
// "aaaaaaa".
const std::string kShaA = std::string(40, 'a');
// Eight distinct-looking characters and 32 more make forty again. The varied start shows where the
// id is cut: "b1b2b3b".
const std::string kShaB = "b1b2b3b4" + std::string(32, 'b');

// `text` must be a well-formed instant, since the result is dereferenced without a check.
records::Instant at(const char* text) { return *records::parseInstant(text); }

// A state directory filled file by file, as a daemon and the web front leave it.
class StatusHome {
 public:
  // Creates the state directory and nothing in it, which is already enough for a report. The
  // members below are initialised before this body runs, so `paths` can be used here.
  StatusHome() { std::filesystem::create_directories(paths.stateDir()); }

  // Must stay ahead of `paths`, which is built from it. Being declared first, it is also destroyed
  // last, after the lock has been released.
  testing::TempDir home;
  StatePaths paths{home.path()};

  void agent() {
    writeFile(paths.agentFile(),
              Json{{"id", testing::sampleUuid(9, 9)}, {"name", "build-01"}, {"token", kToken}}.dump());
  }
  // Assigns sample projects: an even `n` is a static site, an odd one a server.
  void assign(std::vector<int> numbers, bool enabled = true) {
    // The file is rewritten as a whole, so a second call replaces the first. The order of
    // `numbers` becomes the order of the report's projects.
    Json projects = Json::array();
    for (int n : numbers) {
      Json project = sampleProjectJson(n);
      project["config"]["enabled"] = enabled;
      projects.push_back(project);
    }
    writeFile(paths.assignmentsFile(), Json{{"projects", projects}}.dump());
  }
  // Records a deploy of sample project `n`; a server's process is this test's own when `alive`,
  // else a process that no longer runs (a pid given to another incarnation).
  void deploy(int n, const std::string& sha = kShaA, bool alive = true) {
    // Starts out as the record of a static site, whose process is null; a server's process is
    // filled in below.
    Json record = {{"commitSha", sha},
                   {"config", sampleProjectJson(n)["config"]},
                   {"process", nullptr},
                   {"releaseDir", (paths.projectsDir() / id(n) / "releases" / "r1").string()}};
    if (n % 2 == 1) {
      // 1000.0 is one second after the epoch. The pid still exists in /proc, so the dead case
      // tests the comparison of start times and not merely a missing pid.
      const double start = alive ? *processes::readStartTime(::getpid()) : 1000.0;
      record["process"] = {{"pid", ::getpid()}, {"startedAt", start}};
    }
    // Records accumulate and the file is rewritten with all of them, so several deploys can follow
    // each other in one home; a repeated `n` replaces its record.
    deployments_[id(n)] = record;
    writeFile(paths.deploymentsFile(), deployments_.dump());
  }
  // `firstLine` has to end with the opening brace, as the text added here closes the block. Only
  // that first line matters to the report.
  void site(int n, const std::string& firstLine) {
    writeFile(paths.stateDir() / "caddy" / "sites" / (id(n) + ".caddy"), firstLine + "\n  root * /srv\n}\n");
  }
  // The daemon's published status with `pid` (this process by default) and its projects' confinement.
  void daemonStatus(Json actions = Json::object(), Json failures = Json::object(), long pid = ::getpid(),
                    Json confinement = nullptr, Json postponements = nullptr) {
    // The heartbeat is at 10:05:00, so the views, which are drawn for 10:06:00, give its age as
    // one minute.
    Json status = {{"pid", pid},
                   {"startedAt", "2026-12-16T10:00:00.000Z"},
                   {"confinement", confinement},
                   {"lastHeartbeatAt", "2026-12-16T10:05:00.000Z"},
                   {"actions", actions},
                   {"failures", failures}};
    // A daemon of an earlier version published none.
    if (!postponements.is_null()) status["postponements"] = postponements;
    // Writing the status does not make a daemon run. Without runDaemon the file is a stale one,
    // and some cases rely on that.
    writeFile(paths.daemonStatusFile(), status.dump());
  }
  // This process holds the daemon lock, as a running daemon does.
  void runDaemon() { lock_ = DaemonLock::acquire(paths); }

  static std::string id(int n) { return sampleProjectJson(n)["id"]; }

 private:
  Json deployments_ = Json::object();
  // Keeps the lock until the home is destroyed; as the last member it is released before the
  // temporary directory goes.
  std::optional<DaemonLock> lock_;
};

// The id of sample project `n` (used inside the table's lambdas).
std::string homeId(int n) { return StatusHome::id(n); }

// The retry is ten minutes after the failure. Seen at 10:06:00, 9m 10s of the back-off remain.
// There is no release id here, so by itself it leaves open whether a build log exists.
const Json kFailure = {{"commitSha", kShaB},
                       {"failedAt", "2026-12-16T10:05:10.000Z"},
                       {"retryAfter", "2026-12-16T10:15:10.000Z"},
                       {"error", "npm ERR! missing script: build"}};

const std::string kShaC = "c1c2c3c4" + std::string(32, 'c');
// Release ids made of a commit and a suffix. The first one also goes into the name of the build
// log that the view fixture writes.
const std::string kFailedRelease3 = kShaB + "-0123456789ab";
const std::string kFailedRelease5 = kShaC + "-0123456789ab";

// `failure` as a daemon that names the release it built publishes it.
Json ofRelease(Json failure, const std::string& releaseId) {
  // `failure` is a copy, so the shared constant stays without a release for the cases that need it
  // so.
  failure["releaseId"] = releaseId;
  return failure;
}

// Starts thirty seconds before the time used by the views.
Json deployAction(const std::string& sha) {
  return {{"kind", "deploy"}, {"commitSha", sha}, {"startedAt", "2026-12-16T10:05:30.000Z"}};
}

// One row of the table below: how to fill a fresh home and what the report must then say.
struct Case {
  std::string name;
  std::function<void(StatusHome&)> arrange;
  std::vector<std::string> states;               // of the assigned projects, in order
  std::vector<std::string> teardownStates = {};  // of the projects awaiting teardown
  std::vector<std::string> problems = {};        // a part of each problem, in order
  // True only if the report took over the status of a running daemon. It tells a status that was
  // ignored from one that was used.
  bool heartbeatKnown = false;
};

// The rows build up from records alone to a running daemon, then to stale, foreign and damaged
// files. Where a file is unusable, the expected states show that the other files still count.
const Case kCases[] = {
    {"nothing deployed yet",
     [](StatusHome& h) {
       // The comma operator runs the calls from left to right, which keeps each arrangement a
       // single statement.
       h.agent(), h.assign({0, 1});
     },
     {"notDeployed", "notDeployed"}},
    {"static site and server live",
     [](StatusHome& h) {
       h.agent(), h.assign({0, 1}), h.deploy(0), h.deploy(1);
     },
     {"live", "live"}},
    {"server whose process is gone is stopped",
     [](StatusHome& h) { h.agent(), h.assign({1}), h.deploy(1, kShaA, false); },
     {"stopped"}},
    {"running daemon's action and failure",
     [](StatusHome& h) {
       // Project 0 has an action but no record, and project 1 has a live process but also a
       // failure: what the daemon says wins over both. Project 3 has neither record nor news.
       h.agent(), h.assign({0, 1, 3}), h.deploy(1), h.runDaemon();
       h.daemonStatus({{homeId(0), deployAction(kShaB)}}, {{homeId(1), kFailure}});
     },
     {"deploying", "failed", "notDeployed"},
     {},
     {},
     true},
    {"running daemon's postponement, behind its action and before its failure",
     [](StatusHome& h) {
       // All three projects are postponed. Project 0 also has an action, which wins; project 1
       // also has a failure, which loses; project 3 has the postponement alone.
       h.agent(), h.assign({0, 1, 3}), h.deploy(1), h.runDaemon();
       const Json postponed = {{"commitSha", kShaB},
                               {"freeMiB", 700},
                               {"neededMiB", 1024},
                               {"directory", h.paths.stateDir().string()},
                               {"since", "2026-12-16T10:01:00.000Z"}};
       h.daemonStatus({{homeId(0), deployAction(kShaB)}}, {{homeId(1), kFailure}}, ::getpid(), nullptr,
                      {{homeId(0), postponed}, {homeId(1), postponed}, {homeId(3), postponed}});
     },
     {"deploying", "postponed", "postponed"},
     {},
     {},
     true},
    {"stale daemon status is ignored once its daemon has ended",
     [](StatusHome& h) {
       // runDaemon is left out, so nobody holds the lock. The action and the failure must have no
       // effect, and the states come from the records.
       h.agent(), h.assign({0, 1}), h.deploy(1);
       h.daemonStatus({{homeId(0), deployAction(kShaB)}}, {{homeId(1), kFailure}});
     },
     {"notDeployed", "live"}},
    {"status of another daemon than the lock's holder is ignored",
     [](StatusHome& h) {
       h.agent(), h.assign({1}), h.deploy(1), h.runDaemon();
       // The pid differs from that of the lock's holder. The file is valid, so it is dropped
       // without a problem, and the failure in it does not hide the live server.
       h.daemonStatus(Json::object(), {{homeId(1), kFailure}}, ::getpid() + 100000);
     },
     {"live"}},
    {"records without assignment await teardown",
     [](StatusHome& h) { h.agent(), h.assign({0}), h.deploy(2), h.deploy(3, kShaA, false); },
     {"notDeployed"},
     {"live", "stopped"}},
    {"empty state directory", [](StatusHome&) {}, {}, {}, {"agent.json is missing"}},
    {"half-written agent.json",
     [](StatusHome& h) {
       // The text breaks off inside the token's string, where a quoted parse error could repeat
       // it. The checks after each case look for the token in both renderings.
       writeFile(h.paths.agentFile(), R"({"id":"x","name":"build-01","token":")" + std::string(kToken));
       h.assign({0});
     },
     {"notDeployed"},
     {},
     {"agent.json is not valid JSON"}},
    {"half-written assignments.json keeps the records as projects",
     [](StatusHome& h) {
       // No assignments are written before the broken file. The record therefore shows up among
       // the projects and not as a teardown.
       h.agent(), h.deploy(0);
       writeFile(h.paths.assignmentsFile(), R"({"projects":[{"id":)");
     },
     {"live"},
     {},
     {"assignments.json is not valid JSON"}},
    {"deployments.json of another version",
     [](StatusHome& h) {
       h.agent(), h.assign({0});
       // This is valid JSON, so it gets past the parser and is turned down by validation. The
       // project then has no record and counts as not deployed.
       writeFile(h.paths.deploymentsFile(), R"({"records":[{"sha":"abc"}]})");
     },
     {"notDeployed"},
     {},
     {"deployments.json is not in the form this version writes"}},
    {"running daemon's status half-written",
     [](StatusHome& h) {
       // With the lock held the status is read, and its damage is reported. The state then rests
       // on the record and the process, which make the server live.
       h.agent(), h.assign({1}), h.deploy(1), h.runDaemon();
       writeFile(h.paths.daemonStatusFile(), R"({"pid":)");
     },
     {"live"},
     {},
     {"daemon-status.json is not valid JSON"},
     false},
};

// Compares states by name, so a failed expectation prints words instead of enum numbers.
std::vector<std::string> statesOf(const std::vector<ProjectStatus>& projects) {
  std::vector<std::string> states;
  for (const ProjectStatus& project : projects) states.emplace_back(stateName(project.state));
  return states;
}

TEST(StatusReportTest, StatesAndProblemsFromStateFiles) {
  for (const Case& test : kCases) {
    // Adds the row's name to failures inside the loop; otherwise they would not tell which case
    // they belong to.
    SCOPED_TRACE(test.name);
    // Each case gets its own directory, and the lock of the case before is released at the end of
    // its round.
    StatusHome home;
    test.arrange(home);
    const auto report = readStatusReport(home.paths);
    ASSERT_TRUE(report);
    EXPECT_THAT(statesOf(report->projects), ElementsAreArray(test.states));
    EXPECT_THAT(statesOf(report->awaitingTeardown), ElementsAreArray(test.teardownStates));
    // Stops here if the counts differ, because the loop below indexes both lists. The message
    // prints the problems that were found.
    ASSERT_EQ(report->problems.size(), test.problems.size()) << ::testing::PrintToString(report->problems);
    for (std::size_t i = 0; i < test.problems.size(); ++i)
      EXPECT_THAT(report->problems[i], HasSubstr(test.problems[i]));
    EXPECT_EQ(report->machine.lastHeartbeatAt.has_value(), test.heartbeatKnown);

    const auto now = at("2026-12-16T10:06:00.000Z");
    // Both renderings are made for each case, damaged files included, so the search for the token
    // covers the problems in the JSON as well.
    const std::string json = statusJson(*report, now).dump();
    const std::string table = statusTable(*report, log::ConsoleStyle{}, now);
    EXPECT_THAT(json, Not(HasSubstr(kToken)));
    EXPECT_THAT(table, Not(HasSubstr(kToken)));
  }
}

TEST(StatusReportTest, LiveServerHasItsPidAndStartTimeOthersNone) {
  StatusHome home;
  // One static site, one live server and one server with a foreign start time, at indexes 0, 1 and
  // 2 of the report.
  home.agent(), home.assign({0, 1, 3}), home.deploy(0), home.deploy(1), home.deploy(3, kShaA, false);
  const auto report = readStatusReport(home.paths);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->projects[1].pid, ::getpid());
  ASSERT_TRUE(report->projects[1].processStartedAt);
  const auto started = *processes::readStartTime(::getpid());
  // The report derives the start time from the uptime and the clock at its own moment, so the two
  // values need not be equal to the millisecond.
  EXPECT_NEAR(static_cast<double>(report->projects[1].processStartedAt->time_since_epoch().count()), started, 100.0)
      << "/proc's clock ticks give start times to some milliseconds";
  EXPECT_EQ(report->projects[0].pid, std::nullopt) << "a static site has no process";
  EXPECT_EQ(report->projects[2].pid, std::nullopt) << "a dead incarnation shows no pid";
  EXPECT_EQ(report->projects[2].processStartedAt, std::nullopt);
  // Only the executable inside this temporary home would count, so a web server that the machine
  // runs from elsewhere does not disturb the test.
  EXPECT_FALSE(report->machine.caddyRunning);
}

TEST(StatusReportTest, NoStateDirectoryGivesNothing) {
  testing::TempDir home;
  // The path below the temporary home is not created, so the report is absent, which is different
  // from an empty one.
  EXPECT_EQ(readStatusReport(StatePaths(home.path() / "elsewhere")), std::nullopt);
}

// The table and the document of one daemon's view of four projects and a teardown, whole.
class StatusViewTest : public ::testing::Test {
 protected:
  // Sets up projects that differ in what the view has to show. The member initialisers below have
  // run by now, so `home` and `buildLog3` are ready for use.
  StatusViewTest() {
    home.agent();
    // Project 5 is assigned but not deployed below, and project 6 is deployed but not assigned:
    // the one shows no commit, the other lands in the teardown list.
    home.assign({0, 1, 3, 5});
    home.deploy(0);
    // A dead server shows "-" for its pid. The width of the PID column then does not depend on the
    // pid of the test run.
    home.deploy(1, kShaA, false);
    home.deploy(3, kShaA, false);
    home.deploy(6);
    // Two development addresses, each of which gains a port; in the table the second one takes a
    // row of its own.
    home.site(0, "http://project-0.localhost, http://www-project-0.localhost {");
    home.site(6, "app6.example.com {");
    home.runDaemon();
    // project-3's deploy failed in its build, project-5's first one before it (its fetch).
    Json fetchFailed = kFailure;
    fetchFailed["commitSha"] = kShaC;
    fetchFailed["error"] = "git fetch failed: could not read from remote";
    home.daemonStatus(
        {{homeId(1), {{"kind", "restart"}, {"commitSha", kShaA}, {"startedAt", "2026-12-16T10:05:30.000Z"}}}},
        {{homeId(3), ofRelease(kFailure, kFailedRelease3)}, {homeId(5), ofRelease(fetchFailed, kFailedRelease5)}},
        ::getpid(), {{"confined", true}, {"description", "files, ports, signals (Landlock ABI 7)"}});
    // Only project 3 gets a log file. That file alone makes its failure one of the build, while
    // project 5, whose release has none, failed before building.
    writeFile(buildLog3, "npm ERR! missing script: build\n");
  }
  StatusHome home;
  // Half a minute after the restart began and 9m 10s before the retries, as the expected texts
  // say.
  const records::Instant now = at("2026-12-16T10:06:00.000Z");
  const std::string pid = std::to_string(::getpid());
  // Built from `home`, so it must be declared after it. The path has to match the one that the
  // report works out from project and release.
  const std::filesystem::path buildLog3 =
      home.paths.projectsDir() / homeId(3) / "logs" / ("build-" + kFailedRelease3 + ".log");
};

TEST_F(StatusViewTest, TableWithoutColours) {
  const auto report = readStatusReport(home.paths);
  ASSERT_TRUE(report);
  log::ConsoleStyle style;
  style.colors = false;
  // Compares the whole text, spaces included. In the teardown table the id stands in for the
  // unknown name: 36 characters and a gap of two make 38, which is "PROJECT" and 31 spaces.
  EXPECT_EQ(statusTable(*report, style, now),
            "machine  build-01 (agent " + testing::sampleUuid(9, 9) +
                ")\n"
                "daemon   running, pid " +
                pid +
                ", last heartbeat 1m ago\n"
                "confine  files, ports, signals (Landlock ABI 7)\n"
                "caddy    not running\n"
                "\n"
                "PROJECT    TYPE    ENABLED  COMMIT   STATE                     PID  UPTIME  URLS\n"
                "project-0  static  yes      aaaaaaa  live                      -    -       "
                "http://project-0.localhost:8080\n"
                "                                                                            "
                "http://www-project-0.localhost:8080\n"
                "project-1  server  yes      aaaaaaa  restarting aaaaaaa (30s)  -    -\n"
                "project-3  server  yes      aaaaaaa  failed                    -    -\n"
                "  \u21b3 deploy of b1b2b3b failed, backed off until 2026-12-16 10:15:10 UTC (in 9m 10s): npm ERR! "
                "missing script: build\n"
                "    build log: " +
                buildLog3.string() +
                "\n"
                "project-5  server  yes      -        failed                    -    -\n"
                "  \u21b3 deploy of c1c2c3c failed before building, backed off until 2026-12-16 10:15:10 UTC (in 9m "
                "10s): git fetch failed: could not read from remote\n"
                "\n"
                "waiting for teardown (no longer assigned):\n"
                "PROJECT" +
                std::string(31, ' ') + "TYPE    ENABLED  COMMIT   STATE  PID  UPTIME  URLS\n" + homeId(6) +
                "  static  -        aaaaaaa  live   -    -       https://app6.example.com\n");
}

TEST_F(StatusViewTest, TableColoursOnlyWhereTheConsoleWould) {
  const auto report = readStatusReport(home.paths);
  ASSERT_TRUE(report);
  log::ConsoleStyle coloured;
  coloured.colors = true;
  const std::string table = statusTable(*report, coloured, now);
  // 32 and 31 are the terminal codes for green and red, and 39 restores the default foreground.
  EXPECT_THAT(table, HasSubstr("\x1b[32mlive\x1b[39m"));
  EXPECT_THAT(table, HasSubstr("\x1b[31m"));
  log::ConsoleStyle plain = testing::CaptureConsole::plainStyle();
  plain.colors = true;  // the plain style of CI systems and test runs never colours
  // Turning on `colors` is not enough: the plain style suppresses the escapes by itself.
  EXPECT_THAT(statusTable(*report, plain, now), Not(HasSubstr("\x1b[")));
  // The plain style also swaps the arrow of the detail line for the ASCII "->".
  EXPECT_THAT(statusTable(*report, plain, now), HasSubstr("  -> deploy of b1b2b3b failed"));
}

TEST_F(StatusViewTest, JsonDocument) {
  const auto report = readStatusReport(home.paths);
  ASSERT_TRUE(report);
  // The document is pieced together from raw strings, with the ids, paths and pid of this run in
  // between. Values that are not known appear as null members and are not left out, so readers of
  // the document find the same keys for each project.
  const Json expected = Json::parse(R"({
    "generatedAt": "2026-12-16T10:06:00.000Z",
    "stateDir": ")" + home.paths.stateDir().string() +
                                    R"(",
    "machine": {"name": "build-01", "agentId": ")" +
                                    testing::sampleUuid(9, 9) + R"("},
    "daemon": {"running": true, "pid": )" +
                                    pid + R"(, "startedAt": "2026-12-16T10:00:00.000Z",
               "lastHeartbeatAt": "2026-12-16T10:05:00.000Z",
               "confinement": {"confined": true, "description": ")" +
                                    std::string("files, ports, signals (Landlock ABI 7)") + R"("}},
    "caddy": {"running": false, "pid": null},
    "projects": [
      {"id": ")" + homeId(0) + R"(", "name": "project-0", "type": "static", "enabled": true,
       "commitSha": ")" + kShaA + R"(", "state": "live", "action": null, "failure": null,
       "postponement": null, "urls": ["http://project-0.localhost:8080", "http://www-project-0.localhost:8080"],
       "pid": null, "processStartedAt": null, "uptimeSeconds": null},
      {"id": ")" + homeId(1) + R"(", "name": "project-1", "type": "server", "enabled": true,
       "commitSha": ")" + kShaA + R"(", "state": "deploying",
       "action": {"kind": "restart", "commitSha": ")" +
                                    kShaA + R"(", "startedAt": "2026-12-16T10:05:30.000Z"},
       "failure": null, "postponement": null, "urls": [], "pid": null, "processStartedAt": null, "uptimeSeconds": null},
      {"id": ")" + homeId(3) + R"(", "name": "project-3", "type": "server", "enabled": true,
       "commitSha": ")" + kShaA + R"(", "state": "failed", "action": null,
       "failure": {"commitSha": ")" +
                                    kShaB + R"(", "failedAt": "2026-12-16T10:05:10.000Z",
                   "retryAfter": "2026-12-16T10:15:10.000Z", "error": "npm ERR! missing script: build",
                   "releaseId": ")" +
                                    kFailedRelease3 + R"(", "buildLog": ")" + buildLog3.string() +
                                    R"(", "failedBeforeBuild": false},
       "postponement": null, "urls": [], "pid": null, "processStartedAt": null, "uptimeSeconds": null},
      {"id": ")" + homeId(5) + R"(", "name": "project-5", "type": "server", "enabled": true,
       "commitSha": null, "state": "failed", "action": null,
       "failure": {"commitSha": ")" +
                                    kShaC + R"(", "failedAt": "2026-12-16T10:05:10.000Z",
                   "retryAfter": "2026-12-16T10:15:10.000Z", "error": "git fetch failed: could not read from remote",
                   "releaseId": ")" +
                                    kFailedRelease5 +
                                    R"(", "buildLog": null, "failedBeforeBuild": true},
       "postponement": null, "urls": [], "pid": null, "processStartedAt": null, "uptimeSeconds": null}
    ],
    "awaitingTeardown": [
      {"id": ")" + homeId(6) + R"(", "name": null, "type": "static", "enabled": null,
       "commitSha": ")" + kShaA + R"(", "state": "live", "action": null, "failure": null,
       "postponement": null, "urls": ["https://app6.example.com"], "pid": null, "processStartedAt": null, "uptimeSeconds": null}
    ],
    "problems": []
  })");
  // dump() compares the members' order as well as their values.
  EXPECT_EQ(statusJson(*report, now).dump(2), expected.dump(2));
}

TEST(StatusTableTest, LiveServerUptime) {
  // The report is filled in by hand, without files or processes, so the pid can be a made-up one
  // and the start time a round one.
  StatusReport report;
  ProjectStatus server;
  server.id = "p";
  server.name = "api";
  server.isStatic = false;
  server.enabled = true;
  server.commitSha = kShaA;
  server.state = ProjectState::live;
  server.pid = 4321;
  server.processStartedAt = at("2026-12-14T08:00:00.000Z");
  report.projects.push_back(server);
  const auto now = at("2026-12-16T10:06:00.000Z");
  // From 14 December 08:00 to 16 December 10:06 are 2 days, 2 hours and 6 minutes. The table keeps
  // the two largest units and drops the minutes.
  EXPECT_THAT(statusTable(report, log::ConsoleStyle{}, now),
              HasSubstr("api      server  yes      aaaaaaa  live   4321  2d 2h"));
  const Json json = statusJson(report, now)["projects"][0];
  EXPECT_EQ(json["pid"], 4321);
  EXPECT_EQ(json["processStartedAt"], "2026-12-14T08:00:00.000Z");
  // JSON gives the exact figure instead: 172800 + 7200 + 360 = 180360 seconds.
  EXPECT_EQ(json["uptimeSeconds"], 2 * 86400 + 2 * 3600 + 360);
}

TEST(StatusTableTest, APostponedDeploySaysHowMuchSpaceItFoundAndNeeds) {
  StatusReport report;
  ProjectStatus server;
  server.id = "p";
  server.name = "api";
  server.isStatic = false;
  server.enabled = true;
  server.commitSha = kShaA;
  // The server still runs its old commit while the new one waits, so state and pid are both set.
  server.state = ProjectState::postponed;
  server.pid = 4321;
  server.processStartedAt = at("2026-12-16T08:00:00.000Z");
  // Positional values: the waiting commit, the free and the needed MiB, the directory that was
  // measured, and the time since when it waits.
  server.postponement =
      DaemonPostponement{kShaB, 700, 1024, "/home/u/.config/cairnfield", at("2026-12-16T10:01:00.000Z")};
  report.projects.push_back(server);
  const auto now = at("2026-12-16T10:06:00.000Z");
  log::ConsoleStyle style;
  style.colors = false;
  const std::string table = statusTable(report, style, now);
  // The COMMIT column keeps the deployed "aaaaaaa", the state names the waiting "b1b2b3b", and the
  // pid of the running server still follows.
  EXPECT_THAT(table,
              HasSubstr("api      server  yes      aaaaaaa  postponed b1b2b3b (700 MiB free, needs 1024 MiB)  4321"));
  EXPECT_THAT(table,
              HasSubstr("\n  \u21b3 deploy of b1b2b3b postponed since 2026-12-16 10:01:00 UTC: 700 MiB free under "
                        "/home/u/.config/cairnfield, needs 1024 MiB; it goes ahead once there is room\n"));
  const Json json = statusJson(report, now)["projects"][0];
  EXPECT_EQ(json["state"], "postponed");
  EXPECT_EQ(json["postponement"], (Json{{"commitSha", kShaB},
                                        {"freeMiB", 700},
                                        {"neededMiB", 1024},
                                        {"directory", "/home/u/.config/cairnfield"},
                                        {"since", "2026-12-16T10:01:00.000Z"}}));
}

TEST(StatusTableTest, ADaemonWhoseApplicationsRunUnconfinedSaysWhy) {
  StatusReport report;
  report.machine.daemonRunning = true;
  // `false` turns the description into the reason why there is no confinement; with `true`, as in
  // the view fixture, it lists what is confined.
  report.machine.confinement = DaemonConfinement{false, "Landlock is not available: the kernel is built without it"};
  const auto now = at("2026-12-16T10:06:00.000Z");
  log::ConsoleStyle style;
  style.colors = false;
  // The expected text starts at a line break and runs into the next label, which fixes the place
  // of the line directly before the web server's.
  EXPECT_THAT(statusTable(report, style, now),
              HasSubstr("\nconfine  applications run unconfined: Landlock is not available: the kernel is built "
                        "without it\ncaddy  "));
  EXPECT_EQ(statusJson(report, now)["daemon"]["confinement"],
            (Json{{"confined", false}, {"description", "Landlock is not available: the kernel is built without it"}}));
  // A daemon of an earlier version did not say.
  report.machine.confinement.reset();
  // An unknown confinement drops the line from the table, while the JSON keeps the member and sets
  // it to null.
  EXPECT_THAT(statusTable(report, style, now), Not(HasSubstr("confine")));
  EXPECT_EQ(statusJson(report, now)["daemon"]["confinement"], nullptr);
}

TEST(StatusTableTest, AFailureWithoutItsReleaseNamesTheLogsCommand) {
  // What an earlier daemon published: the build log cannot be told, `logs --build` finds it. It
  // takes a name that one project has, else the id.
  const struct {
    std::vector<std::string> names;
    // The expected hint. "api" is enough while one project has that name; if two share it, the id
    // "p0" has to tell them apart.
    std::string command;
  } cases[] = {
      {{"api", "web"}, "cairnfield logs api --build"},
      {{"api", "api"}, "cairnfield logs p0 --build"},
  };
  for (const auto& testCase : cases) {
    StatusReport report;
    for (const std::string& name : testCase.names) {
      ProjectStatus project;
      // The size is taken before the project is added, so the ids run "p0", "p1" in the order of
      // the names.
      project.id = "p" + std::to_string(report.projects.size());
      project.name = name;
      report.projects.push_back(project);
    }
    report.projects[0].state = ProjectState::failed;
    // The last value is the release id. Without it there is neither a log path nor a verdict on
    // whether the build was reached.
    report.projects[0].failure = DaemonFailure{kShaB, at("2026-12-16T10:05:10.000Z"), at("2026-12-16T10:15:10.000Z"),
                                               "npm ERR! missing script: build", std::nullopt};
    const auto now = at("2026-12-16T10:06:00.000Z");
    EXPECT_THAT(statusTable(report, log::ConsoleStyle{}, now),
                HasSubstr("npm ERR! missing script: build\n    build log: `" + testCase.command + "`\n"));
    const Json failure = statusJson(report, now)["projects"][0]["failure"];
    EXPECT_EQ(failure["releaseId"], nullptr);
    EXPECT_EQ(failure["buildLog"], nullptr);
    // Null and not false: whether the build was reached is unknown here, and a reader must be able
    // to tell that from a failure with a log.
    EXPECT_EQ(failure["failedBeforeBuild"], nullptr);
  }
}

TEST(StatusTableTest, Durations) {
  using std::chrono::seconds;
  EXPECT_EQ(durationText(seconds(0)), "0s");
  EXPECT_EQ(durationText(seconds(59)), "59s");
  // A second unit of zero is left out: "1m" and not "1m 0s".
  EXPECT_EQ(durationText(seconds(60)), "1m");
  EXPECT_EQ(durationText(seconds(252)), "4m 12s");
  EXPECT_EQ(durationText(seconds(7500)), "2h 5m");
  // Only two units are shown, so the 59 seconds after days and hours disappear.
  EXPECT_EQ(durationText(seconds(3 * 86400 + 4 * 3600 + 59)), "3d 4h");
  // A time that lies ahead, as after a change of the clock, gives zero and no negative text.
  EXPECT_EQ(durationText(seconds(-5)), "0s");
}

TEST(StatusReportTest, SiteAddressesAsUrls) {
  EXPECT_THAT(urlsFromSiteLine("http://api-example-com.localhost, http://www-api-example-com.localhost {"),
              ElementsAre("http://api-example-com.localhost:8080", "http://www-api-example-com.localhost:8080"));
  EXPECT_THAT(urlsFromSiteLine("api.example.com, www.example.com {"),
              ElementsAre("https://api.example.com", "https://www.example.com"));
  // An explicit scheme outside ".localhost" is kept as it stands, with neither a port nor https
  // added.
  EXPECT_THAT(urlsFromSiteLine("http://example.com {"), ElementsAre("http://example.com"));
  // A block without addresses gives an empty list and not one empty URL.
  EXPECT_THAT(urlsFromSiteLine("{"), IsEmpty());
}

TEST(StatusReportTest, CaddyCommandLine) {
  const std::filesystem::path caddy = "/home/u/.config/cairnfield/caddy/caddy";
  using namespace std::string_literals;
  // The `s` suffix builds a string of the literal's full length. As a plain C string it would end
  // at the first NUL and lose the arguments.
  EXPECT_TRUE(runsCaddy(caddy.string() + "\0run\0--config\0/x/Caddyfile\0"s, caddy));
  EXPECT_FALSE(runsCaddy(caddy.string() + "\0reload\0--config\0/x/Caddyfile\0"s, caddy)) << "a reload ends by itself";
  EXPECT_FALSE(runsCaddy("/usr/bin/caddy\0run\0"s, caddy)) << "another user's or the system's server";
  // The path must match as a whole; a longer name that merely begins with it is another program.
  EXPECT_FALSE(runsCaddy(caddy.string() + "-old\0run\0"s, caddy));
  // An empty command line has no NUL to end the program's path, so it is turned down before any
  // comparison.
  EXPECT_FALSE(runsCaddy("", caddy));
}

// Every file under `dir` with its size and modification time.
std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> treeOf(
    const std::filesystem::path& dir) {
  std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    // Directories count with size 0, but their modification time still changes when an entry in
    // them is added or removed.
    tree[entry.path().string()] = {entry.is_regular_file() ? entry.file_size() : 0, entry.last_write_time()};
  }
  return tree;
}

// What one run of the command leaves behind: its exit status, its output and what it logged to
// standard error.
struct Shown {
  int status;
  std::string out;
  std::string err;
};

Shown show(const StatePaths& paths, bool json) {
  // Declared ahead of the console that is built on it, and so destroyed after it.
  boost::asio::io_context loop;
  testing::CaptureConsole console(loop);
  std::ostringstream out;
  // The braces fill StatusContext in the order of its members: paths, style, logger and the choice
  // of JSON.
  const int status = showStatus({paths, console.console().style(), console.logger("cli"), json}, out);
  return {status, out.str(), console.err()};
}

TEST(StatusCommandTest, NoStateDirectoryNamesSetupAndEndsWithOne) {
  testing::TempDir home;
  // Only the temporary home exists. The state directory inside it is not created, unlike in
  // StatusHome.
  const StatePaths paths(home.path());
  // Both forms must fail alike: even with `json` the error goes to standard error and the output
  // stays empty, without a partial document.
  for (bool json : {false, true}) {
    const Shown shown = show(paths, json);
    EXPECT_EQ(shown.status, 1);
    EXPECT_EQ(shown.out, "");
    EXPECT_THAT(shown.err, HasSubstr("not set up"));
    EXPECT_THAT(shown.err, HasSubstr("`cairnfield setup`"));
  }
  EXPECT_FALSE(std::filesystem::exists(paths.stateDir())) << "status creates nothing";
}

TEST(StatusCommandTest, ProblemsOnStandardErrorOrInTheDocumentAndNothingWritten) {
  StatusHome home;
  // agent() is not called, so the missing agent.json is the one problem that both runs have to
  // report.
  home.assign({0, 1});
  home.deploy(1);
  writeFile(home.paths.daemonStatusFile(), "{");  // stale and broken: no daemon, so never read
  // Taken after the last file is written and compared after both runs, so it covers the table and
  // the JSON form.
  const auto before = treeOf(home.paths.stateDir());

  const Shown table = show(home.paths, false);
  EXPECT_EQ(table.status, 0);
  EXPECT_THAT(table.out, HasSubstr("project-1  server"));
  EXPECT_THAT(table.err, HasSubstr("[warn] [cli] agent.json is missing"));
  // The warning belongs to standard error alone; the table must stay free of it for those who pipe
  // the output.
  EXPECT_THAT(table.out, Not(HasSubstr("agent.json")));

  const Shown json = show(home.paths, true);
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.err, "");
  const Json document = Json::parse(json.out);
  // Besides guarding the index below, the count of one shows that the broken daemon status added
  // no problem of its own.
  ASSERT_EQ(document["problems"].size(), 1u);
  EXPECT_THAT(document["problems"][0].get<std::string>(), HasSubstr("agent.json is missing"));
  // Index 1 is project 1, whose recorded process is this test, so a missing agent.json does not
  // keep it from being live.
  EXPECT_EQ(document["projects"][1]["state"], "live");

  EXPECT_EQ(treeOf(home.paths.stateDir()), before);
  // Asking for the lock's holder must not leave a lock file behind where no daemon has run.
  EXPECT_FALSE(std::filesystem::exists(home.paths.daemonLockFile())) << "looking for a daemon takes no lock";
}

}  // namespace
}  // namespace cairnfield::cli
