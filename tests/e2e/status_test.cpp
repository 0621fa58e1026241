// `cairnfield status` through the packed launcher against a real daemon: two live projects (a static
// site and a Node.js server) through Caddy, a failed deploy backing off with its build log (which
// `logs --build` shows), and the same machine after the daemon was killed while its applications and
// Caddy go on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/base/json.hpp"
#include "agent/host/confine/landlock.hpp"
#include "agent/host/processes/process_scan.hpp"
#include "agent/records/deployment_record.hpp"
#include "agent/records/instant.hpp"
#include "agent/state/state_paths.hpp"
#include "tests/support/agent_home.hpp"
#include "tests/support/caddy_ports_lock.hpp"
#include "tests/support/debian_caddyfile.hpp"
#include "tests/support/git_host.hpp"
#include "tests/support/process_sweep.hpp"
#include "tests/support/random_id.hpp"
#include "tests/support/release_mirror.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/sample_apps.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"
#include "tests/support/through_caddy.hpp"

namespace cairnfield {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the packed launcher as a child process against a git host and a release mirror that live in
// the test process, and checks what `status` and `logs --build` report. The fixture's `loop`
// drives both servers, so each wait goes through `runUntil` instead of blocking. One-shot commands
// go through `runToEnd`, while the background daemon is held in `daemon`. The single test is one
// long sequence in which each stage builds on the state the previous one left: before setup, two
// live projects, a failed build, then no daemon. Applications outlive the daemon, so the fixture
// remembers its project ids and kills what is left at the end.
class StatusEndToEnd : public ::testing::Test {
 protected:
  StatusEndToEnd() {
    host.service.setDeviceCodeTiming(900, 0);
    host.service.approve();
    // The bundle carries the base URLs of the local host and mirror, so it has to be set before
    // the first launcher run.
    agentHome.useBundle(testing::withQuickBeats(
        testing::testBundle(host.service.baseUrl(), mirror.caddyReleaseBase(), mirror.miseReleaseBase())));
  }

  ~StatusEndToEnd() override {
    // The daemon goes first, so that it cannot start an application again while the scan below
    // looks for them. Resetting the pointer kills its process group, but the applications survive
    // that and have to be found by project id.
    daemon.reset();
    for (const auto& row : processes::scanProcDirectory()) {
      for (const auto& id : row.projectIds) {
        // The ids are random for each project, so processes that belong to other projects on the
        // machine are left alone.
        if (ids_.contains(id)) ::kill(row.pid, SIGKILL);
      }
    }
  }

  // Runs the launcher with `arguments` to its end: its exit status and output.
  std::pair<int, std::string> runToEnd(const std::vector<std::string>& arguments, const std::string& logName,
                                       std::chrono::milliseconds limit = 120s) {
    const auto run = agentHome.start(arguments, logName);
    // Polling `running()` also reaps the program. A plain blocking wait would stall `loop`, and
    // with it the servers that the launcher may be talking to.
    if (!testing::runUntil(
            loop, [&] { return !run->running(); }, limit))
      return {-1, run->output()};
    // The value is present here because `running()` has returned false, which it does only after
    // storing the status. The -1 above cannot be mistaken for a real result, since stored statuses
    // are never negative; on that path the program is killed when `run` goes out of scope.
    return {*run->exitStatus(), run->output()};
  }

  // `status --json`, which must end with 0 and print one document and nothing else.
  Json statusJson() {
    // Logs are opened for appending, so each run needs a file of its own: a second document in the
    // same file would make the parse below fail. Standard error lands in the same log, so a stray
    // warning fails it too.
    const auto [status, output] = runToEnd({"status", "--json"}, "status-" + std::to_string(++runs_) + ".json");
    EXPECT_EQ(status, 0) << output;
    // With exceptions turned off, malformed or trailing text gives a discarded value, which the
    // next line reports together with the raw output.
    const Json document = Json::parse(output, nullptr, false);
    EXPECT_FALSE(document.is_discarded()) << output;
    return document;
  }

  // Runs the fixtures' loop until the project `id` shows `state` in `status --json`.
  bool awaitState(const std::string& id, const std::string& state, Json& document) {
    return testing::runUntil(
        loop,
        [&] {
          // The caller's `document` is replaced on every poll. On success it is the very document
          // that matched, on a timeout the last one seen, and references into its earlier content
          // are invalid either way.
          document = statusJson();
          for (const Json& project : document["projects"]) {
            if (project["id"] == id && project["state"] == state) return true;
          }
          return false;
        },
        90s);
  }

  records::Project addProject(const std::string& name, bool asStatic) {
    records::Project project = host.addProject("acme", name);
    // The id is replaced before it is recorded and before the project is announced, so the id that
    // the destructor looks for is the one the daemon works with.
    project.id = testing::randomProjectId();
    ids_.insert(project.id);
    project.config = testing::sampleServerConfig(project.config, name + ".example.com", testing::freePort());
    // The static configuration is derived from the server one, so it is applied second.
    if (asStatic) project.config = testing::sampleStaticConfig(project.config);
    return project;
  }

  // Commits `files` to `main` of the project's repository and returns the commit's SHA, which the
  // test compares with the reported one.
  std::string commit(const records::Project& project, const std::map<std::string, std::string>& files) {
    return host.repos.commit(project.owner + "/" + project.repoName + ".git", "main", files, "commit");
  }

  bool serves(const std::string& devHost, const std::string& body) {
    return testing::servesThroughCaddy(loop, devHost, body, 60s);
  }

  // Reads the deployment record straight from the state directory, as a source independent of
  // `status`. A project without a record makes `at` throw, which fails the test.
  records::DeploymentRecord recordOf(const std::string& projectId) const {
    return records::DeploymentRecord::validate(Json::parse(testing::readFile(paths.deploymentsFile())).at(projectId));
  }

  // Declaration order matters, because members are destroyed in reverse: `loop` must outlive the
  // host and the mirror that use its executor, and the directory and the ports lock go only after
  // the sweep.
  testing::TempDir dir;
  testing::CaddyPortsLock portsLock{testing::CaddyPortsLock::Holder::wholeAgent};
  testing::ProcessSweep sweep{dir.path().string()};
  boost::asio::io_context loop;
  testing::GitHost host{loop.get_executor(), dir / "remote"};
  testing::ReleaseMirror mirror{loop.get_executor()};
  testing::AgentHome agentHome{dir.path(), {.agent = CAIRNFIELD_AGENT_PATH, .packer = CAIRNFIELD_PACK_PATH}};
  // Bound to a part of `agentHome`, so it has to be declared after it.
  const StatePaths& paths = agentHome.paths();
  std::unique_ptr<testing::LaunchedProgram> daemon;

 private:
  std::set<std::string> ids_;
  int runs_ = 0;
};

// Returns a pointer into `document`, or null when the id is not listed. The pointer dies when
// `document` is assigned again, and `document` must have a `projects` key because a const lookup
// does not add one.
const Json* projectIn(const Json& document, const std::string& id) {
  for (const Json& project : document["projects"]) {
    if (project["id"] == id) return &project;
  }
  return nullptr;
}

TEST_F(StatusEndToEnd, LiveProjectsThenAFailedDeployThenNoDaemon) {
  {
    const auto [status, output] = runToEnd({"status"}, "before-setup.log");
    EXPECT_EQ(status, 1) << output;
    EXPECT_THAT(output, HasSubstr("`cairnfield setup`"));
    // Asking for the status must not create the state directory as a side effect.
    EXPECT_FALSE(fs::exists(paths.stateDir())) << output;
  }
  {
    const auto [status, output] = runToEnd({"setup"}, "setup.log");
    ASSERT_EQ(status, 0) << output;
    testing::writeDebianCaddyfile(paths.stateDir() / "caddy");
  }
  records::Project shop = addProject("shop", /*asStatic=*/true);
  records::Project api = addProject("api", /*asStatic=*/false);
  const std::string shopSha = commit(shop, testing::sampleAppFiles("<h1>shop</h1>"));
  const std::string apiSha = commit(api, testing::sampleAppFiles("api one"));
  // Both repositories already have their commit when the projects are listed, so the daemon finds
  // something to deploy from the start.
  Json list = Json::array({shop.toJson(), api.toJson()});
  host.service.setProjects(list);
  daemon = agentHome.start({}, "daemon.log");
  ASSERT_TRUE(serves("shop-example-com.localhost", "<h1>shop</h1>")) << daemon->output();
  ASSERT_TRUE(serves("api-example-com.localhost", "api one")) << daemon->output();

  // Both live, with the daemon's last beat and Caddy.
  Json document;
  ASSERT_TRUE(awaitState(api.id, "live", document)) << document.dump(2);
  // The wait above ends as soon as the api is live, when the shop or the first heartbeat may still
  // be missing. The null check has to stand before the dereference.
  ASSERT_TRUE(testing::runUntil(
      loop,
      [&] {
        document = statusJson();
        return document["daemon"]["lastHeartbeatAt"].is_string() && projectIn(document, shop.id) &&
               (*projectIn(document, shop.id))["state"] == "live";
      },
      30s))
      << document.dump(2);
  EXPECT_EQ(document["daemon"]["running"], true);
  EXPECT_TRUE(document["daemon"]["pid"].is_number()) << document.dump(2);
  // The expected value comes from probing the kernel the test runs on, so the check holds with
  // Landlock and without it.
  EXPECT_EQ(document["daemon"]["confinement"]["confined"], confine::probeLandlock().abi > 0) << document.dump(2);
  EXPECT_EQ(document["caddy"]["running"], true) << document.dump(2);
  EXPECT_EQ(document["problems"], Json::array()) << document.dump(2);
  const Json& shopShown = *projectIn(document, shop.id);
  EXPECT_EQ(shopShown["type"], "static");
  EXPECT_EQ(shopShown["commitSha"], shopSha);
  EXPECT_EQ(shopShown["urls"], Json::array({"http://shop-example-com.localhost:8080"}));
  // A static site has no process of its own to report.
  EXPECT_EQ(shopShown["pid"], nullptr);
  const Json& apiShown = *projectIn(document, api.id);
  // Kept as a separate copy: its pid is the baseline that later shows the api's process was never
  // replaced.
  const auto apiRecord = recordOf(api.id);
  ASSERT_TRUE(apiRecord.process);
  EXPECT_EQ(apiShown["type"], "server");
  EXPECT_EQ(apiShown["commitSha"], apiSha);
  EXPECT_EQ(apiShown["pid"], apiRecord.process->pid);
  EXPECT_GE(apiShown["uptimeSeconds"].get<long>(), 0);
  EXPECT_EQ(apiShown["urls"], Json::array({"http://api-example-com.localhost:8080"}));
  {
    const auto [status, table] = runToEnd({"status"}, "live.log");
    EXPECT_EQ(status, 0) << table;
    // The spacing is part of the check: names are padded to nine characters, so "shop" is followed
    // by five spaces and "api" by six. The SHA is cut to seven characters.
    EXPECT_THAT(table, HasSubstr("shop     static  yes      " + shopSha.substr(0, 7) + "  live")) << table;
    EXPECT_THAT(table, HasSubstr("api      server  yes      " + apiSha.substr(0, 7) + "  live")) << table;
    EXPECT_THAT(table, HasSubstr("http://shop-example-com.localhost:8080")) << table;
    EXPECT_THAT(table, HasSubstr("\nconfine  ")) << table;
    EXPECT_THAT(table, HasSubstr(document["daemon"]["confinement"]["description"].get<std::string>())) << table;
    EXPECT_THAT(table, Not(HasSubstr("\x1b["))) << "CI: no colours";
  }

  // A commit whose build fails: the running daemon backs off, the previous release stays live.
  const std::string brokenSha = commit(api, testing::failingBuildFiles());
  ASSERT_TRUE(awaitState(api.id, "failed", document)) << document.dump(2) << daemon->output();
  const Json& failed = *projectIn(document, api.id);
  EXPECT_EQ(failed["failure"]["commitSha"], brokenSha);
  // Compared as parsed instants, so the result does not depend on how the times are written.
  EXPECT_GT(*records::parseInstant(failed["failure"]["retryAfter"].get<std::string>()),
            *records::parseInstant(failed["failure"]["failedAt"].get<std::string>()));
  EXPECT_FALSE(failed["failure"]["error"].get<std::string>().empty());
  // The error is a single line because the heading of `logs --build` puts it before its line
  // break, as checked below.
  EXPECT_EQ(failed["failure"]["error"].get<std::string>().find('\n'), std::string::npos);
  EXPECT_EQ(failed["commitSha"], apiSha) << "the previous release is what is deployed";
  EXPECT_EQ(failed["pid"], apiRecord.process->pid);
  // The build failed: its log is named, and `logs --build` shows it first, saying so.
  ASSERT_TRUE(failed["failure"]["buildLog"].is_string()) << document.dump(2);
  const std::string brokenLog = failed["failure"]["buildLog"].get<std::string>();
  // Copied out as strings, since `document` is replaced once the daemon is gone and the same
  // heading is needed again after that.
  const std::string brokenBuild = "build log of commit " + brokenSha.substr(0, 7) + " (release " +
                                  failed["failure"]["releaseId"].get<std::string>() + ")";
  EXPECT_TRUE(fs::is_regular_file(brokenLog)) << brokenLog;
  EXPECT_EQ(failed["failure"]["failedBeforeBuild"], false);
  {
    const auto [status, table] = runToEnd({"status"}, "failed.log");
    EXPECT_EQ(status, 0) << table;
    EXPECT_THAT(table, HasSubstr("deploy of " + brokenSha.substr(0, 7) + " failed, backed off until ")) << table;
    EXPECT_THAT(table, HasSubstr(failed["failure"]["error"].get<std::string>())) << table;
    EXPECT_THAT(table, HasSubstr("build log: " + brokenLog + "\n")) << table;
  }
  {
    const auto [status, output] = runToEnd({"logs", "api", "--build"}, "failed-build.log");
    EXPECT_EQ(status, 0) << output;
    EXPECT_THAT(output, ::testing::StartsWith(brokenBuild +
                                              ": failed: " + failed["failure"]["error"].get<std::string>() + "\n"))
        << output;
  }

  // The daemon killed outright: its published status is stale; the applications and Caddy go on.
  daemon.reset();
  document = statusJson();
  // The whole object is compared, so a pid or heartbeat left over from the killed daemon would
  // fail the test.
  EXPECT_EQ(document["daemon"], Json::parse(R"({"running":false,"pid":null,"startedAt":null,"lastHeartbeatAt":null,)"
                                            R"("confinement":null})"));
  EXPECT_EQ(document["caddy"]["running"], true);
  EXPECT_EQ((*projectIn(document, shop.id))["state"], "live");
  const Json& orphaned = *projectIn(document, api.id);
  EXPECT_EQ(orphaned["state"], "live") << "no daemon holds a back-off any more";
  EXPECT_EQ(orphaned["failure"], nullptr);
  // The same pid as in the first record means that the application was neither stopped nor
  // restarted.
  EXPECT_EQ(orphaned["pid"], apiRecord.process->pid);
  const auto [status, table] = runToEnd({"status"}, "no-daemon.log");
  EXPECT_EQ(status, 0) << table;
  EXPECT_THAT(table, HasSubstr("daemon   not running")) << table;
  EXPECT_TRUE(serves("api-example-com.localhost", "api one"));
  // The failure ended with its daemon; the failed build is still the latest one.
  const auto [logsStatus, buildLog] = runToEnd({"logs", "api", "--build"}, "no-daemon-build.log");
  EXPECT_EQ(logsStatus, 0) << buildLog;
  // Same build, different ending: while the daemon ran, the heading gave the error, and now it
  // says only that the release did not go live and names the deployed commit.
  EXPECT_THAT(buildLog, ::testing::StartsWith(
                            brokenBuild + ": did not go live: it failed or was interrupted; the deployed commit is " +
                            apiSha.substr(0, 7) + "\n"))
      << buildLog;
}

}  // namespace
}  // namespace cairnfield
