#include "agent/deploy/deployer.hpp"

#include "agent/base/files.hpp"
#include "agent/base/json.hpp"
#include "agent/base/text.hpp"
#include "agent/deploy/release_id.hpp"
#include "agent/host/processes/kill_trees.hpp"
#include "agent/host/processes/process_scan.hpp"
#include "agent/host/processes/start_time.hpp"
#include "tests/support/deploy_world.hpp"
#include "tests/support/proc_status.hpp"
#include "tests/support/process_sweep.hpp"
#include "tests/support/random_id.hpp"
#include "tests/support/tagged_process.hpp"
#include "tests/support/test_files.hpp"
#include "tests/support/through_caddy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cairnfield::deploy {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// How long a started application must survive in these tests; long enough for Node.js to start
// and fail on a loaded machine.
constexpr std::chrono::milliseconds kTestSettle{1000};
// How long a started application with domains may take to listen in these tests.
constexpr std::chrono::milliseconds kTestStartLimit{5000};

TEST(DeployerPathsTest, TheWorkingDirectoryStaysInsideTheRelease) {
  const fs::path release = "/home/ada/.config/cairnfield/projects/p1/releases/r1";
  const std::vector<std::pair<std::string, fs::path>> inside = {
      {".", release},
      {"/", release},
      {"app", release / "app"},
      {"/app/", release / "app"},
      {"a/./b/..", release / "a"},
      {"../r1/web", release / "web"},
  };
  for (const auto& [cwd, expected] : inside) EXPECT_EQ(workingDirectoryOf(release, cwd), expected) << cwd;
  for (const std::string cwd : {"..", "../r2", "/../r2", "a/../../r2", "app/../../../../../etc"}) {
    try {
      workingDirectoryOf(release, cwd);
      ADD_FAILURE() << cwd << " was accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()),
                "the working directory \"" + cwd + "\" leads outside the release directory " + release.string());
    }
  }
  EXPECT_EQ(staticRootOf(release / "web", "dist"), release / "web" / "dist");
  EXPECT_EQ(staticRootOf(release, "./build/"), release / "build");
  EXPECT_EQ(staticRootOf(release, "/srv/www"), fs::path("/srv/www")) << "an absolute directory is served as given";
}

TEST(DeployerPathsTest, APortIsFreeUntilAnotherProgramListensOnIt) {
  asio::io_context context;
  asio::ip::tcp::acceptor holder(context, {asio::ip::make_address("127.0.0.1"), 0});
  const int port = holder.local_endpoint().port();
  try {
    checkPortFree(port);
    ADD_FAILURE() << "a held port counted as free";
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::address_in_use);
  }
  holder.close();
  EXPECT_NO_THROW(checkPortFree(port));
  EXPECT_NO_THROW(checkPortFree(port)) << "the check itself leaves the port free";
}

// A client that asks through Caddy every 10 ms, each request after the one before, and keeps
// what it saw: answers that begin with the expected text, failures, and the longest wait.
struct SteadyClient {
  bool stop = false;
  bool stopped = false;
  std::size_t answered = 0;
  std::vector<std::string> failures;
  std::chrono::steady_clock::duration longestWait{};

  static std::shared_ptr<SteadyClient> start(asio::io_context& loop, std::string host, std::string answerStart) {
    auto client = std::make_shared<SteadyClient>();
    asio::co_spawn(
        loop,
        [client, host, answerStart]() -> asio::awaitable<void> {
          asio::steady_timer pause(co_await asio::this_coro::executor);
          while (!client->stop) {
            const auto sent = std::chrono::steady_clock::now();
            try {
              const auto [status, body] = co_await testing::getThroughCaddy(host, "/");
              if (status == 200 && body.starts_with(answerStart)) {
                ++client->answered;
              } else {
                client->failures.push_back(std::to_string(status) + " " + body.substr(0, 80));
              }
            } catch (const std::exception& error) {
              client->failures.push_back(error.what());
            }
            client->longestWait = std::max(client->longestWait, std::chrono::steady_clock::now() - sent);
            pause.expires_after(10ms);
            co_await pause.async_wait(asio::use_awaitable);
          }
          client->stopped = true;
        },
        asio::detached);
    return client;
  }

  // Stops asking and lets the request under way end.
  void stopAndSettle(testing::DeployWorld& world) {
    stop = true;
    world.runUntil([this] { return stopped; }, 5s);
  }
};

class DeployerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new testing::DeployWorld(kTestSettle, kTestStartLimit); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  void SetUp() override { logMark_ = w().logMark(); }

  static testing::DeployWorld& w() { return *world_; }

  // What was logged since the test began.
  std::string newLogs() const { return w().logsSince(logMark_); }

  // A tagged process of the project, as a failed deploy leaves it behind.
  processes::ProcessHandle startOrphan(const std::string& projectId) {
    return testing::startTaggedProcess(w().loop.get_executor(), w().dir.path(), projectId);
  }

  // True while the process runs; one that has ended and awaits its parent does not count.
  static bool running(int pid) { return processes::readStartTime(pid).has_value(); }

  std::set<std::string> releasesOf(const std::string& projectId) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(w().workspace.projectDir(projectId) / "releases")) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

 private:
  static testing::DeployWorld* world_;
  testing::DeployWorld::LogMark logMark_;
};

testing::DeployWorld* DeployerTest::world_ = nullptr;

TEST_F(DeployerTest, StaticAndServerProjectsGoLiveUpdateAndSurviveAFailedBuild) {
  // A static single-page site.
  records::Project site = w().addServerProject("shop");
  site.config = testing::DeployWorld::staticConfig(site.config);
  const std::string siteCommit = w().commit(site, "<h1>shop</h1>");
  w().run(w().deployer.deploy(site, siteCommit));
  const std::string siteRelease = releases::toReleaseId(siteCommit, site.config);
  const fs::path siteDir = w().workspace.releaseDir(site.id, siteRelease);
  const fs::path siteLog = w().workspace.buildLogPath(site.id, siteRelease);
  EXPECT_THAT(newLogs(), HasSubstr("[info] [cairnfield] 🔨 building shop@" + siteCommit + ", logs at " +
                                   siteLog.string() + "\n[info] [cairnfield] 🧰 setting up tools for shop\n"));
  EXPECT_THAT(newLogs(), HasSubstr("[info] [cairnfield] 📦 installing dependencies for shop\n"
                                   "[info] [cairnfield] 🛠 building shop\n"
                                   "[success] [cairnfield] 🛠 build completed for shop\n"));
  EXPECT_THAT(newLogs(), HasSubstr("[success] [cairnfield] 🌐 shop live at http://shop-example-com.localhost:8080\n"));
  EXPECT_THAT(files::readText(siteLog), HasSubstr("building"));
  EXPECT_TRUE(w().serves("shop-example-com.localhost", "<h1>shop</h1>"));
  EXPECT_TRUE(w().serves("shop-example-com.localhost", "<h1>shop</h1>", "/cart/42")) << "single-page fallback";
  records::DeploymentRecord siteRecord;
  siteRecord.commitSha = siteCommit;
  siteRecord.config = site.config;
  siteRecord.releaseDir = siteDir.string();
  EXPECT_EQ(w().deployments.get(site.id), siteRecord);

  // A server application, through the tools line `node path:/usr`.
  records::Project api = w().addServerProject("api");
  const std::string v1 = w().commit(api, "version one");
  w().run(w().deployer.deploy(api, v1));
  const auto first = w().deployments.get(api.id);
  ASSERT_TRUE(first && first->process);
  EXPECT_TRUE(processes::isAlive(*first->process));
  EXPECT_EQ(first->commitSha, v1);
  EXPECT_EQ(first->releaseDir, w().workspace.releaseDir(api.id, releases::toReleaseId(v1, api.config)).string());
  EXPECT_THAT(newLogs(), HasSubstr("[info] [cairnfield] 🚀 launching node server.js for " + api.id + "\n"));
  EXPECT_THAT(newLogs(), HasSubstr("[info] [cairnfield] 🚀 started node server.js (pid " +
                                   std::to_string(first->process->pid) + ")\n"));
  EXPECT_TRUE(w().serves("api-example-com.localhost", "version one"));
  EXPECT_TRUE(w().serves("api-example-com.localhost", api.id + " " + numberText(*api.config.port), "/tag"))
      << "the application runs with its tag and port";

  // A new commit: the old release serves until the build has succeeded.
  const fs::path gate = w().dir / "gate-v2";
  const std::string v2 = w().commit(api, "version two", gate);
  const fs::path v2Log = w().workspace.buildLogPath(api.id, releases::toReleaseId(v2, api.config));
  auto redeploy = asio::co_spawn(w().loop, w().deployer.deploy(api, v2), asio::use_future);
  ASSERT_TRUE(w().runUntil(
      [&] { return fs::exists(v2Log) && files::readText(v2Log).find("building") != std::string::npos; }, 60s));
  EXPECT_EQ(w().get("api-example-com.localhost"), std::make_pair(200, std::string("version one")));
  EXPECT_TRUE(processes::isAlive(*first->process));
  EXPECT_EQ(w().deployments.get(api.id), first) << "the record names the old release while the new one builds";
  files::atomic::write(gate, "open");
  ASSERT_TRUE(w().runUntil([&] { return redeploy.wait_for(0s) == std::future_status::ready; }, 60s));
  redeploy.get();
  EXPECT_TRUE(w().serves("api-example-com.localhost", "version two"));
  EXPECT_FALSE(processes::isAlive(*first->process));
  const auto second = w().deployments.get(api.id);
  ASSERT_TRUE(second && second->process);
  EXPECT_EQ(second->commitSha, v2);
  EXPECT_EQ(releasesOf(api.id), std::set<std::string>{releases::toReleaseId(v2, api.config)})
      << "older releases pruned";
  EXPECT_FALSE(fs::exists(w().workspace.buildLogPath(api.id, releases::toReleaseId(v1, api.config))));

  // A failing build leaves the live release serving and its record as it was.
  const std::string broken = w().commitFailingBuild(api);
  EXPECT_THAT(w().failureOf(w().deployer.deploy(api, broken)), StartsWith("Command failed with exit code 3: "));
  EXPECT_EQ(w().deployments.get(api.id), second);
  EXPECT_TRUE(processes::isAlive(*second->process));
  EXPECT_EQ(w().get("api-example-com.localhost"), std::make_pair(200, std::string("version two")));

  // A dead application is started again from its record; the site is left as it is.
  w().run(processes::killTrees({second->process->pid}));
  const std::string siteFile = files::readText(w().web.siteFilePath(api.id));
  w().run(w().deployer.restart(api.id, *second));
  auto restarted = w().deployments.get(api.id);
  ASSERT_TRUE(restarted && restarted->process);
  EXPECT_NE(restarted->process, second->process);
  EXPECT_TRUE(processes::isAlive(*restarted->process));
  restarted->process.reset();
  records::DeploymentRecord expected = *second;
  expected.process.reset();
  EXPECT_EQ(restarted, expected) << "only the process changes";
  EXPECT_EQ(files::readText(w().web.siteFilePath(api.id)), siteFile);
  EXPECT_TRUE(w().serves("api-example-com.localhost", "version two"));

  // A static record has nothing to restart.
  w().run(w().deployer.restart(site.id, siteRecord));
  EXPECT_EQ(w().deployments.get(site.id), siteRecord);
}

TEST_F(DeployerTest, EverythingADeployStartsForAProjectRunsConfinedInItsHome) {
  records::Project api = w().addServerProject("closed");
  const std::string agentFile = w().paths.agentFile().string();
  // The build says what reading the agent's identity came to; the application says it too, with its
  // home and its OOM score.
  api.config.buildScript = "node build.js && if cat '" + agentFile +
                           "' > /dev/null 2>&1; then echo read; else echo closed; fi > build-saw.txt";
  const std::string server =
      "const fs = require('fs');\n"
      "let outcome = 'read';\n"
      "try { fs.readFileSync(" +
      Json(agentFile).dump() +
      "); } catch (error) { outcome = error.code; }\n"
      "const saw = [outcome, fs.readFileSync('build-saw.txt', 'utf8').trim(), process.env.HOME,\n"
      "             fs.readFileSync('/proc/self/oom_score_adj', 'utf8').trim()].join(' ');\n"
      "require('http').createServer((req, res) => res.end(saw)).listen(Number(process.env.PORT), '127.0.0.1');\n";
  w().run(w().deployer.deploy(api, w().commitServer(api, "confined", server)));
  const bool confined = w().confinement.confines();
  const std::string home = (w().paths.projectsDir() / api.id / "home").string();
  EXPECT_TRUE(w().serves("closed-example-com.localhost",
                         std::string(confined ? "EACCES closed " : "read read ") + home + " 500"))
      << w().get("closed-example-com.localhost").second;
  const auto record = w().deployments.get(api.id);
  ASSERT_TRUE(record && record->process);
  EXPECT_EQ(testing::procStatus(record->process->pid)["NoNewPrivs"], confined ? 1 : 0);
  // The agent still finds the confined application by its tag, and stops it.
  w().run(w().deployer.teardown(api.id));
  EXPECT_FALSE(processes::isAlive(*record->process));
}

TEST_F(DeployerTest, SwitchesBetweenServerAndStaticAndServesWithoutDomains) {
  records::Project project = w().addServerProject("switch");
  const std::string commit = w().commit(project, "both ways");
  w().run(w().deployer.deploy(project, commit));
  const auto server = w().deployments.get(project.id);
  ASSERT_TRUE(server && server->process);
  EXPECT_TRUE(w().serves("switch-example-com.localhost", "both ways"));

  // Server to static: the application stops and the static root is served instead.
  records::Project asStatic = project;
  asStatic.config = testing::DeployWorld::staticConfig(project.config);
  w().run(w().deployer.deploy(asStatic, commit));
  EXPECT_FALSE(processes::isAlive(*server->process));
  EXPECT_EQ(w().deployments.get(project.id)->process, std::nullopt);
  EXPECT_TRUE(w().serves("switch-example-com.localhost", "both ways", "/tag")) << "the single-page fallback";
  EXPECT_EQ(releasesOf(project.id), std::set<std::string>{releases::toReleaseId(commit, asStatic.config)});

  // Static to server: the application starts and is proxied to again.
  w().run(w().deployer.deploy(project, commit));
  const auto back = w().deployments.get(project.id);
  ASSERT_TRUE(back && back->process);
  EXPECT_TRUE(processes::isAlive(*back->process));
  EXPECT_TRUE(w().serves("switch-example-com.localhost", project.id + " " + numberText(*project.config.port), "/tag"));

  // No domains: built and started, the site removed, no URLs.
  records::Project hidden = project;
  hidden.config.domains = {};
  w().run(w().deployer.deploy(hidden, commit));
  EXPECT_THAT(newLogs(), HasSubstr("[success] [cairnfield] 🌐 switch live at (no domains configured)\n"));
  EXPECT_FALSE(fs::exists(w().web.siteFilePath(project.id)));
  const auto unlisted = w().deployments.get(project.id);
  ASSERT_TRUE(unlisted && unlisted->process);
  EXPECT_TRUE(processes::isAlive(*unlisted->process));
  EXPECT_FALSE(w().answers("switch-example-com.localhost", "both ways"));
}

// Server scripts of releases that cannot go live.
constexpr const char* kExitsAtStart = "setTimeout(() => process.exit(1), 100);\n";
constexpr const char* kNeverListens = "setInterval(() => {}, 1000);\n";

TEST_F(DeployerTest, AReleaseThatCannotGoLiveGivesWayToThePreviousOne) {
  records::Project project = w().addServerProject("starts");
  const std::string host = "starts-example-com.localhost";
  const std::string good = w().commit(project, "starting");
  w().run(w().deployer.deploy(project, good));
  ASSERT_TRUE(w().serves(host, "starting"));
  const std::string appLog = w().workspace.appLogPath(project.id).string();

  asio::ip::tcp::acceptor holder(w().loop, {asio::ip::make_address("127.0.0.1"), 0});
  const int heldPort = holder.local_endpoint().port();
  struct Case {
    const char* name;
    std::function<std::string()> commit;  // the new release's commit
    std::function<records::Project()> target;
    std::string failure;  // the first line of the deploy's error
    std::string cause;    // part of its cause, if any
  };
  const Case cases[] = {
      {"another program holds the new port", [&] { return good; },
       [&] {
         records::Project moved = project;
         moved.config.port = static_cast<double>(heldPort);
         return moved;
       },
       "port " + std::to_string(heldPort) + " is already in use by another process, cannot launch \"node server.js\"\n",
       "[cause]: listen 127.0.0.1:" + std::to_string(heldPort) + ": Address already in use"},
      {"the application exits at start", [&] { return w().commitServer(project, "crashing", kExitsAtStart); },
       [&] { return project; }, "\"node server.js\" exited during startup. see " + appLog + "\n", ""},
      {"the application never listens", [&] { return w().commitServer(project, "silent", kNeverListens); },
       [&] { return project; },
       "\"node server.js\" did not listen on port " + numberText(*project.config.port) + " within " +
           std::to_string(kTestStartLimit.count()) + " milliseconds. see " + appLog + "\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto live = w().deployments.get(project.id);
    ASSERT_TRUE(live && live->process);
    const std::string commit = c.commit();
    const std::string failure = w().failureOf(w().deployer.deploy(c.target(), commit));
    EXPECT_THAT(failure, StartsWith(c.failure));
    EXPECT_THAT(failure, HasSubstr(c.cause));

    // The previous release answers again at once, under its record, with a live process of its
    // own; nothing of the new release runs.
    EXPECT_TRUE(w().serves(host, "starting", "/", 1s));
    EXPECT_FALSE(processes::isAlive(*live->process));
    const auto back = w().deployments.get(project.id);
    ASSERT_TRUE(back && back->process);
    EXPECT_TRUE(processes::isAlive(*back->process));
    EXPECT_EQ(back->commitSha, good);
    EXPECT_EQ(back->config, project.config);
    EXPECT_EQ(back->releaseDir, live->releaseDir);
    EXPECT_THAT(newLogs(), HasSubstr("[warn] [cairnfield] ⏪ starts is back on its previous commit " + good + "\n"));
    EXPECT_THAT(releasesOf(project.id), ::testing::Contains(fs::path(live->releaseDir).filename().string()));
  }
  holder.close();

  // One tagged process left over from earlier is stopped before a start.
  const processes::ProcessHandle orphan = startOrphan(project.id);
  w().run(w().deployer.deploy(project, w().commit(project, "after the failures")));
  EXPECT_THAT(newLogs(), HasSubstr("[warn] [cairnfield] 🧟 stopped 1 orphaned process(es) left over from project " +
                                   project.id + "\n"));
  EXPECT_FALSE(running(orphan.pid));
  EXPECT_TRUE(w().serves(host, "after the failures"));

  // Restart fails the same way and leaves the record alone.
  const auto live = w().deployments.get(project.id);
  records::DeploymentRecord record = *live;
  record.config.settings = records::ServerSettings{"node -e 'process.exit(1)'"};
  EXPECT_THAT(w().failureOf(w().deployer.restart(project.id, record)), HasSubstr("exited during startup"));
  EXPECT_EQ(w().deployments.get(project.id), live);
}

TEST_F(DeployerTest, AFirstReleaseThatCannotStartHasNothingToGoBackTo) {
  records::Project project = w().addServerProject("first");
  const std::string failure =
      w().failureOf(w().deployer.deploy(project, w().commitServer(project, "crashing", kExitsAtStart)));
  EXPECT_THAT(failure, HasSubstr("exited during startup"));
  EXPECT_EQ(w().deployments.get(project.id), std::nullopt);
  EXPECT_THAT(w().logs(), Not(HasSubstr("⏪ first ")));
  EXPECT_THAT(w().logs(), Not(HasSubstr("failed to put first")));
}

TEST_F(DeployerTest, AWorkerWithoutDomainsNeedNotListen) {
  records::Project worker = w().addServerProject("worker");
  worker.config.domains = {};
  w().run(w().deployer.deploy(worker, w().commitServer(worker, "working", kNeverListens)));
  const auto record = w().deployments.get(worker.id);
  ASSERT_TRUE(record && record->process);
  EXPECT_TRUE(processes::isAlive(*record->process));
  EXPECT_THAT(newLogs(), HasSubstr("🌐 worker live at (no domains configured)"));
}

TEST_F(DeployerTest, RedeploysDropNoRequest) {
  records::Project project = w().addServerProject("steady");
  const std::string host = "steady-example-com.localhost";
  w().run(w().deployer.deploy(project, w().commit(project, "release 0")));
  ASSERT_TRUE(w().serves(host, "release 0"));

  // A client asks every 10 ms through Caddy while the project is deployed ten times.
  const auto client = SteadyClient::start(w().loop, host, "release ");
  for (int n = 1; n <= 10; ++n) {
    const std::string message = "release " + std::to_string(n);
    w().run(w().deployer.deploy(project, w().commit(project, message)));
    EXPECT_TRUE(w().serves(host, message, "/", 1s)) << message;
  }
  client->stopAndSettle(w());
  EXPECT_THAT(client->failures, IsEmpty());
  EXPECT_GT(client->answered, 100u);
}

TEST_F(DeployerTest, DeploysBeyondTheBuildBoundWaitTheirTurn) {
  // The world's parts with a deployer that builds one deploy at a time.
  Deployer oneAtATime(w().loop.get_executor(), w().paths, w().logger, w().deployments, w().workspace, w().toolchain,
                      w().web, w().confinement, w().services.logWriter, 1000ms, 10000ms, 1);
  const records::Project first = w().addServerProject("first");
  const records::Project second = w().addServerProject("second");
  const fs::path gate = w().dir / "gate-first";
  const std::string firstSha = w().commit(first, "first one", gate);
  const std::string secondSha = w().commit(second, "second one");
  auto firstDeploy = asio::co_spawn(w().loop, oneAtATime.deploy(first, firstSha), asio::use_future);
  auto secondDeploy = asio::co_spawn(w().loop, oneAtATime.deploy(second, secondSha), asio::use_future);
  const fs::path firstLog = w().workspace.buildLogPath(first.id, releases::toReleaseId(firstSha, first.config));
  ASSERT_TRUE(w().runUntil(
      [&] { return fs::exists(firstLog) && files::readText(firstLog).find("building") != std::string::npos; }, 60s));
  // While the first build waits at its gate, the second deploy has not even fetched.
  w().runUntil([] { return false; }, 500ms);
  EXPECT_THAT(newLogs(), HasSubstr("⏳ second waits for a build slot (1 build(s) at once, 1 waiting)"));
  EXPECT_THAT(newLogs(), Not(HasSubstr("📦 fetching second@")));
  files::atomic::write(gate, "open");
  ASSERT_TRUE(w().runUntil(
      [&] {
        return firstDeploy.wait_for(0s) == std::future_status::ready &&
               secondDeploy.wait_for(0s) == std::future_status::ready;
      },
      120s));
  firstDeploy.get();
  secondDeploy.get();
  EXPECT_TRUE(w().serves("first-example-com.localhost", "first one"));
  EXPECT_TRUE(w().serves("second-example-com.localhost", "second one"));
  const std::string logs = newLogs();
  EXPECT_LT(logs.find("🛠 build completed for first"), logs.find("📦 fetching second@"));
}

TEST_F(DeployerTest, AWorkingDirectoryOutsideTheReleaseFailsBeforeAnyScriptRuns) {
  records::Project project = w().addServerProject("escape");
  project.config.cwd = "/../../../..";
  const std::string commit = w().commit(project, "never built");
  const std::string failure = w().failureOf(w().deployer.deploy(project, commit));
  const std::string releaseId = releases::toReleaseId(commit, project.config);
  EXPECT_EQ(failure, "the working directory \"/../../../..\" leads outside the release directory " +
                         w().workspace.releaseDir(project.id, releaseId).string() + "\n");
  EXPECT_FALSE(fs::exists(w().workspace.buildLogPath(project.id, releaseId)));
  EXPECT_FALSE(fs::exists(w().workspace.projectDir(project.id) / ".tool-versions"));
  EXPECT_FALSE(fs::exists(w().paths.stateDir() / ".tool-versions"));
  EXPECT_EQ(w().deployments.get(project.id), std::nullopt);
  EXPECT_THAT(newLogs(), Not(HasSubstr("🔨 building escape")));
}

TEST_F(DeployerTest, ASiteThatTheWebFrontRefusesIsTakenBackSoOtherProjectsStillDeploy) {
  // A site file that an earlier agent left behind holds a development name that this agent
  // gives out afresh: the same address twice, which Caddy refuses.
  const fs::path leftover = w().web.siteFilePath(testing::randomProjectId());
  fs::create_directories(leftover.parent_path());  // also when this test runs first, on its own
  files::atomic::write(leftover,
                       "http://clash-example-com.localhost, http://clash2-example-com.localhost {\n"
                       "  respond \"left over\"\n}\n");

  records::Project project = w().addServerProject("refused");
  const std::string commit = w().commit(project, "still here");
  w().run(w().deployer.deploy(project, commit));
  ASSERT_TRUE(w().serves("refused-example-com.localhost", "still here"));
  const std::string before = files::readText(w().web.siteFilePath(project.id));

  records::Project clashing = project;
  clashing.config.domains = {"clash.example.com"};
  EXPECT_THAT(w().failureOf(w().deployer.deploy(clashing, commit)), HasSubstr("ambiguous site definition"));
  EXPECT_EQ(files::readText(w().web.siteFilePath(project.id)), before) << "the previous site is back";
  EXPECT_EQ(w().deployments.get(project.id)->config, project.config);

  // A project without a previous site: its new file goes.
  records::Project fresh = w().addServerProject("fresh");
  fresh.config.domains = {"clash2.example.com"};
  EXPECT_THAT(w().failureOf(w().deployer.deploy(fresh, w().commit(fresh, "fresh"))),
              HasSubstr("ambiguous site definition"));
  EXPECT_FALSE(fs::exists(w().web.siteFilePath(fresh.id)));

  // Every other project still deploys, and the running server kept its configuration.
  records::Project other = w().addServerProject("other");
  w().run(w().deployer.deploy(other, w().commit(other, "other one")));
  EXPECT_TRUE(w().serves("other-example-com.localhost", "other one"));
  EXPECT_TRUE(w().serves("refused-example-com.localhost", "still here"));
  fs::remove(leftover);
}

TEST_F(DeployerTest, ARollbackWhoseSiteCannotBeLoadedKeepsTheApplicationItStarted) {
  records::Project project = w().addServerProject("kept");
  const std::string good = w().commit(project, "kept running");
  w().run(w().deployer.deploy(project, good));
  ASSERT_TRUE(w().serves("kept-example-com.localhost", "kept running"));

  // Caddy is gone, and its executable refuses every configuration: no reload can succeed.
  const fs::path caddy = w().web.executablePath();
  const fs::path realCaddy = caddy.string() + ".real";
  for (const pid_t pid : testing::processesNaming(caddy.string() + " run ")) ::kill(pid, SIGKILL);
  ASSERT_TRUE(w().runUntil([&] { return testing::processesNaming(caddy.string() + " run ").empty(); }, 10s));
  fs::rename(caddy, realCaddy);
  testing::writeFile(caddy, "#!/bin/sh\necho 'caddy is out of order' >&2\nexit 1\n");
  fs::permissions(caddy, fs::perms::owner_all);

  const std::string failure = w().failureOf(w().deployer.deploy(project, w().commit(project, "never served")));
  EXPECT_THAT(failure, HasSubstr("caddy is out of order"));
  EXPECT_THAT(newLogs(), HasSubstr("[error] [cairnfield] 🚨 failed to put kept back on " + good));
  // The previous application runs and holds its port, and its record names it: the next pass has
  // nothing to restart.
  const auto back = w().deployments.get(project.id);
  ASSERT_TRUE(back && back->process);
  EXPECT_EQ(back->commitSha, good);
  EXPECT_TRUE(processes::isAlive(*back->process));
  EXPECT_THROW(deploy::checkPortFree(static_cast<int>(*project.config.port)), boost::system::system_error);
  const std::vector<processes::TaggedProcess> tagged = w().run(w().scanOurs());
  EXPECT_EQ(std::ranges::count_if(tagged, [&](const auto& row) { return row.pid == back->process->pid; }), 1);

  // With Caddy back, the kept application serves again without a restart.
  fs::remove(caddy);
  fs::rename(realCaddy, caddy);
  w().run(w().web.reload());
  EXPECT_TRUE(w().serves("kept-example-com.localhost", "kept running"));
  EXPECT_EQ(w().deployments.get(project.id), back);
}

TEST_F(DeployerTest, TeardownRemovesEverythingOfTheProject) {
  records::Project project = w().addServerProject("gone");
  w().run(w().deployer.deploy(project, w().commit(project, "short lived")));
  const auto record = w().deployments.get(project.id);
  ASSERT_TRUE(record && record->process);
  ASSERT_TRUE(w().serves("gone-example-com.localhost", "short lived"));
  // What Caddy runs with, not what it answers: with the application stopped, a host that Caddy
  // still routes to it fails the same way as one it no longer knows.
  ASSERT_THAT(w().run(testing::loadedCaddyConfig(w().web.adminAddress())), HasSubstr("\"gone-example-com.localhost\""));
  const processes::ProcessHandle orphan = startOrphan(project.id);
  const testing::DeployWorld::LogMark logged = w().logMark();

  w().run(w().deployer.teardown(project.id));
  EXPECT_THAT(w().run(testing::loadedCaddyConfig(w().web.adminAddress())), Not(HasSubstr("gone-example-com.localhost")))
      << "the web front is reloaded without the project's site";
  EXPECT_FALSE(processes::isAlive(*record->process));
  EXPECT_FALSE(running(orphan.pid));
  EXPECT_FALSE(fs::exists(w().web.siteFilePath(project.id)));
  EXPECT_EQ(w().deployments.get(project.id), std::nullopt);
  EXPECT_FALSE(fs::exists(w().workspace.projectDir(project.id)));
  EXPECT_FALSE(w().answers("gone-example-com.localhost", "short lived"));
  EXPECT_THAT(w().logsSince(logged), Not(HasSubstr("gone")));

  // Without a record: tagged processes, site and project directory still go.
  records::Project unrecorded = w().addServerProject("unrecorded");
  const processes::ProcessHandle leftover = startOrphan(unrecorded.id);
  fs::create_directories(w().workspace.projectDir(unrecorded.id) / "releases" / "half");
  w().web.writeSiteFile(unrecorded.id, "http://unrecorded-example-com.localhost {\n  respond \"x\"\n}");
  w().run(w().deployer.teardown(unrecorded.id));
  EXPECT_FALSE(running(leftover.pid));
  EXPECT_FALSE(fs::exists(w().web.siteFilePath(unrecorded.id)));
  EXPECT_FALSE(fs::exists(w().workspace.projectDir(unrecorded.id)));
}

TEST_F(DeployerTest, ReclaimAfterARestartKeepsLiveApplicationsAndStopsTheRest) {
  records::Project live = w().addServerProject("reclaimed");
  records::Project dead = w().addServerProject("died");
  records::Project vanished = w().addServerProject("vanished");
  records::Project dropped = w().addServerProject("dropped");
  for (const auto* project : {&live, &dead, &vanished}) {
    w().run(w().deployer.deploy(*project, w().commit(*project, project->name)));
  }
  const auto liveRecord = w().deployments.get(live.id);
  const auto deadRecord = w().deployments.get(dead.id);
  const auto vanishedRecord = w().deployments.get(vanished.id);
  w().run(processes::killTrees({deadRecord->process->pid}));
  fs::remove_all(vanishedRecord->releaseDir);
  const processes::ProcessHandle orphan = startOrphan(dropped.id);

  // A new daemon over the same file.
  Deployments reloaded(w().paths, w().logger, [&]() -> asio::awaitable<std::vector<processes::TaggedProcess>> {
    auto rows = processes::scanProcDirectory();
    std::erase_if(rows, [&](const processes::TaggedProcess& row) {
      for (const auto& id : row.projectIds) {
        if (id == live.id || id == dead.id || id == vanished.id || id == dropped.id) return false;
      }
      return true;
    });
    co_return rows;
  });
  w().run(reloaded.reclaim());
  EXPECT_EQ(reloaded.get(live.id), liveRecord);
  records::DeploymentRecord settled = *deadRecord;
  settled.process.reset();
  EXPECT_EQ(reloaded.get(dead.id), settled);
  EXPECT_EQ(reloaded.get(vanished.id), std::nullopt);
  EXPECT_TRUE(processes::isAlive(*liveRecord->process));
  EXPECT_FALSE(processes::isAlive(*vanishedRecord->process));
  EXPECT_FALSE(running(orphan.pid));
  EXPECT_THAT(newLogs(), HasSubstr("♻️ reclaimed process " + std::to_string(liveRecord->process->pid) +
                                   " for project " + live.id + "\n"));
  EXPECT_THAT(newLogs(), HasSubstr("♻️ release directory for project " + vanished.id + " is missing, but process " +
                                   std::to_string(vanishedRecord->process->pid) + " is still running, stopping it\n"));
  EXPECT_THAT(newLogs(), HasSubstr("🧟 stopped 1 orphaned process(es) without deployment records\n"));
}

// The drain limit of the drain tests' settings (DRAIN_LIMIT_MS): short, so that a drain that
// outlives it ends within the test.
constexpr std::chrono::milliseconds kTestDrainLimit{3000};

// Applications that answer with their release's text and take SIGTERM in different ways; each
// notes its pid in app.pid (the shell that runs it ends at SIGTERM).
// Graceful: stops accepting (closes its listener, keeps no connection for another request),
// finishes what is in flight (/slow answers after 15 s) and exits.
constexpr const char* kGracefulServer = R"(const http = require('http');
const fs = require('fs');
const body = fs.readFileSync('built.txt', 'utf8');
fs.writeFileSync('app.pid', String(process.pid));
let closing = false;
// Once closing, no connection is kept for another request either.
const end = (res, text) => {
  if (closing) res.setHeader('Connection', 'close');
  res.end(text);
};
const server = http.createServer((req, res) => {
  if (req.url !== '/slow') return end(res, body);
  fs.writeFileSync('slow-started', '');
  setTimeout(() => end(res, 'slow ' + body), 15000);
});
server.listen(Number(process.env.PORT), '127.0.0.1');
process.on('SIGTERM', () => {
  closing = true;
  server.close(() => process.exit(0));
});
)";
// Lingering: stops accepting, notes when it was asked to end, and never exits.
constexpr const char* kLingeringServer = R"(const http = require('http');
const fs = require('fs');
const body = fs.readFileSync('built.txt', 'utf8');
fs.writeFileSync('app.pid', String(process.pid));
let closing = false;
const server = http.createServer((req, res) => {
  if (closing) res.setHeader('Connection', 'close');
  res.end(body);
});
server.listen(Number(process.env.PORT), '127.0.0.1');
process.on('SIGTERM', () => {
  closing = true;
  fs.writeFileSync('terminated-at', String(Date.now()));
  server.close();
  setInterval(() => {}, 1000);
});
)";
// Stubborn: ignores SIGTERM and keeps listening.
constexpr const char* kStubbornServer = R"(const http = require('http');
const body = require('fs').readFileSync('built.txt', 'utf8');
require('fs').writeFileSync('app.pid', String(process.pid));
http.createServer((req, res) => res.end(body)).listen(Number(process.env.PORT), '127.0.0.1');
process.on('SIGTERM', () => {});
)";
// A parent whose child ignores SIGTERM: the parent notes when it was asked to end and exits, the
// child runs on.
constexpr const char* kParentOfAStubbornChild = R"(const http = require('http');
const fs = require('fs');
const { spawn } = require('child_process');
const body = fs.readFileSync('built.txt', 'utf8');
const child = spawn(process.execPath, ['-e', "process.on('SIGTERM', () => {}); setInterval(() => {}, 1000);"],
                    { stdio: 'ignore' });
fs.writeFileSync('child.pid', String(child.pid));
fs.writeFileSync('app.pid', String(process.pid));
http.createServer((req, res) => res.end(body)).listen(Number(process.env.PORT), '127.0.0.1');
process.on('SIGTERM', () => {
  fs.writeFileSync('terminated-at', String(Date.now()));
  process.exit(0);
});
)";

double epochMilliseconds(std::chrono::system_clock::time_point time) {
  return std::chrono::duration<double, std::milli>(time.time_since_epoch()).count();
}

// Deploys in a world whose settings give a short drain limit; `deployerWith` makes a deployer over
// the same parts with another.
class DrainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new testing::DeployWorld(kTestSettle, kTestStartLimit, kTestDrainLimit); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  void SetUp() override { logMark_ = w().logMark(); }

  static testing::DeployWorld& w() { return *world_; }
  std::string newLogs() const { return w().logsSince(logMark_); }

  static std::unique_ptr<Deployer> deployerWith(std::chrono::milliseconds drainLimit) {
    return std::make_unique<Deployer>(w().loop.get_executor(), w().paths, w().logger, w().deployments, w().workspace,
                                      w().toolchain, w().web, w().confinement, w().services.logWriter, kTestSettle,
                                      kTestStartLimit, defaultBuildLimit(), 1, drainLimit);
  }

  // Deploys `server` answering `message` and returns the Node.js process that runs it.
  static processes::ProcessHandle deploy(Deployer& deployer, const records::Project& project,
                                         const std::string& message, const std::string& server) {
    w().run(deployer.deploy(project, w().commitServer(project, message, server)));
    return noted(releaseOf(project) / "app.pid");
  }

  // The process whose pid is noted in `pidFile`.
  static processes::ProcessHandle noted(const fs::path& pidFile) {
    if (!w().runUntil([&] { return fs::exists(pidFile) && !testing::readFile(pidFile).empty(); }, 5s)) {
      throw std::runtime_error("no pid in " + pidFile.string());
    }
    const int pid = std::stoi(testing::readFile(pidFile));
    const auto startedAt = processes::readStartTime(pid);
    if (!startedAt) throw std::runtime_error("process " + std::to_string(pid) + " does not run");
    return {pid, *startedAt};
  }

  // True when the handles hold the process's pid.
  static bool holds(const std::vector<processes::ProcessHandle>& handles, const processes::ProcessHandle& process) {
    return std::any_of(handles.begin(), handles.end(), [&](const auto& each) { return each.pid == process.pid; });
  }

  // The moment at which the process is first seen to have ended, once it has, looked at every
  // 20 ms on the loop.
  static std::shared_ptr<std::optional<std::chrono::system_clock::time_point>> watchEnd(
      processes::ProcessHandle handle) {
    auto ended = std::make_shared<std::optional<std::chrono::system_clock::time_point>>();
    asio::co_spawn(
        w().loop,
        [handle, ended]() -> asio::awaitable<void> {
          asio::steady_timer pause(co_await asio::this_coro::executor);
          while (processes::isAlive(handle)) {
            pause.expires_after(20ms);
            co_await pause.async_wait(asio::use_awaitable);
          }
          *ended = std::chrono::system_clock::now();
        },
        asio::detached);
    return ended;
  }

  // The release directory of the process's deploy, where the applications above note things.
  static fs::path releaseOf(const records::Project& project) { return w().deployments.get(project.id)->releaseDir; }

  // True once the project has no drain, in the deployer and on record.
  static bool drainOver(const Deployer& deployer, const records::Project& project) {
    const auto record = w().deployments.get(project.id);
    return !deployer.draining(project.id) && (!record || !record->draining);
  }

 private:
  static testing::DeployWorld* world_;
  testing::DeployWorld::LogMark logMark_;
};

testing::DeployWorld* DrainTest::world_ = nullptr;

TEST_F(DrainTest, AGracefulApplicationFinishesItsRequestWhileItsSuccessorServes) {
  const auto deployer = deployerWith(kDrainLimit);
  const records::Project project = w().addServerProject("graceful");
  const std::string host = "graceful-example-com.localhost";
  const processes::ProcessHandle old = deploy(*deployer, project, "graceful 1", kGracefulServer);
  const fs::path oldRelease = releaseOf(project);
  ASSERT_TRUE(w().serves(host, "graceful 1"));

  // A request of 15 s is under way in the application when the next release replaces it.
  auto slow = asio::co_spawn(w().loop, testing::getThroughCaddy(host, "/slow", 60s), asio::use_future);
  ASSERT_TRUE(w().runUntil([&] { return fs::exists(oldRelease / "slow-started"); }, 10s));
  const auto client = SteadyClient::start(w().loop, host, "graceful ");
  const processes::ProcessHandle next = deploy(*deployer, project, "graceful 2", kGracefulServer);
  EXPECT_TRUE(w().serves(host, "graceful 2", "/", 1s));
  EXPECT_TRUE(processes::isAlive(old)) << "the previous application still finishes its request";
  const auto record = w().deployments.get(project.id);
  ASSERT_TRUE(record && record->draining);
  EXPECT_TRUE(holds(record->draining->processes, old));
  EXPECT_FALSE(holds(record->draining->processes, next));

  ASSERT_TRUE(w().runUntil([&] { return slow.wait_for(0s) == std::future_status::ready; }, 30s));
  EXPECT_EQ(slow.get(), std::make_pair(200, std::string("slow graceful 1")));
  EXPECT_TRUE(w().runUntil([&] { return !processes::isAlive(old) && drainOver(*deployer, project); }, 10s));
  client->stopAndSettle(w());
  EXPECT_THAT(client->failures, IsEmpty());
  EXPECT_GT(client->answered, 100u);
  // Only the new release's start-up holds a request (Caddy would hold one for up to 5 s).
  EXPECT_LT(client->longestWait, 2500ms);
  EXPECT_THAT(newLogs(), Not(HasSubstr("🔪")));
  EXPECT_TRUE(processes::isAlive(next));
}

TEST_F(DrainTest, AnApplicationThatKeepsItsPortIsKilledAtTheStopLimit) {
  const auto deployer = deployerWith(kDrainLimit);
  const records::Project project = w().addServerProject("stubborn");
  const processes::ProcessHandle old = deploy(*deployer, project, "stubborn 1", kStubbornServer);
  deploy(*deployer, project, "stubborn 2", kStubbornServer);
  EXPECT_TRUE(w().serves("stubborn-example-com.localhost", "stubborn 2", "/", 1s));
  EXPECT_FALSE(processes::isAlive(old));
  EXPECT_TRUE(drainOver(*deployer, project));
  EXPECT_THAT(newLogs(), HasSubstr("🔪 the previous application of project " + project.id + " still listened on port " +
                                   numberText(project.config.port.valueOr(0)) +
                                   " 10000 ms after the termination request, killed it\n"));
  EXPECT_THAT(newLogs(), Not(HasSubstr("at the end of its drain")));
}

TEST_F(DrainTest, ATreeThatOutlivesItsDrainIsKilledAtItsEnd) {
  // Table: an application that stops accepting but never exits, and one whose child ignores
  // SIGTERM and outlives it. The new release serves at once; what remains goes at the drain's end.
  struct Case {
    std::string name;
    std::string server;
    bool watchChild;
  };
  for (const Case& each : {Case{"lingering", kLingeringServer, false}, Case{"parent", kParentOfAStubbornChild, true}}) {
    SCOPED_TRACE(each.name);
    const records::Project project = w().addServerProject(each.name);
    processes::ProcessHandle old = deploy(w().deployer, project, each.name + " 1", each.server);
    const fs::path oldRelease = releaseOf(project);
    if (each.watchChild) old = noted(oldRelease / "child.pid");
    const auto ended = watchEnd(old);
    const auto logged = w().logMark();
    deploy(w().deployer, project, each.name + " 2", each.server);
    EXPECT_TRUE(w().serves(each.name + "-example-com.localhost", each.name + " 2", "/", 1s));
    ASSERT_TRUE(w().runUntil([&] { return ended->has_value() && drainOver(w().deployer, project); }, 20s));
    const double terminatedAt = std::stod(testing::readFile(oldRelease / "terminated-at"));
    const double endedAfter = epochMilliseconds(**ended) - terminatedAt;
    // Not before the drain's end (the application notes its SIGTERM a little after it came), and
    // well before the stop limit of 10 s that a tree waited for before.
    EXPECT_GE(endedAfter, static_cast<double>(kTestDrainLimit.count()) - 500);
    EXPECT_LT(endedAfter, static_cast<double>(kTestDrainLimit.count()) + 4000);
    EXPECT_THAT(w().logsSince(logged), HasSubstr("🔪 killed what remained of the previous application of project " +
                                                 project.id + " at the end of its drain\n"));
  }
}

TEST_F(DrainTest, ADrainEndsAtTheNextDeployOrATeardownButNotAtARollback) {
  const auto deployer = deployerWith(kDrainLimit);
  const records::Project project = w().addServerProject("busy");
  const std::string host = "busy-example-com.localhost";
  const processes::ProcessHandle first = deploy(*deployer, project, "busy 1", kLingeringServer);
  const processes::ProcessHandle second = deploy(*deployer, project, "busy 2", kLingeringServer);
  ASSERT_TRUE(processes::isAlive(first)) << "the first drains";
  const processes::ProcessHandle third = deploy(*deployer, project, "busy 3", kLingeringServer);
  EXPECT_FALSE(processes::isAlive(first)) << "a second deploy ends the drain before its own";
  EXPECT_TRUE(processes::isAlive(second));
  auto record = w().deployments.get(project.id);
  ASSERT_TRUE(record && record->draining);
  EXPECT_TRUE(holds(record->draining->processes, second));
  EXPECT_TRUE(w().serves(host, "busy 3", "/", 1s));

  // A release that cannot start gives way to the previous one, which starts again while its own
  // replaced tree (which no longer listens) goes on draining.
  const std::string failure =
      w().failureOf(deployer->deploy(project, w().commitServer(project, "busy 4", "process.exit(1);\n")));
  EXPECT_THAT(failure, HasSubstr("exited during startup"));
  EXPECT_FALSE(processes::isAlive(second));
  EXPECT_TRUE(processes::isAlive(third)) << "the rollback leaves the draining tree alone";
  EXPECT_TRUE(w().serves(host, "busy 3", "/", 5s));
  const processes::ProcessHandle back = noted(releaseOf(project) / "app.pid");
  EXPECT_NE(back.pid, third.pid);
  record = w().deployments.get(project.id);
  ASSERT_TRUE(record && record->draining);
  EXPECT_TRUE(holds(record->draining->processes, third));

  w().run(deployer->teardown(project.id));
  EXPECT_FALSE(processes::isAlive(third));
  EXPECT_FALSE(processes::isAlive(back));
  EXPECT_FALSE(deployer->draining(project.id));
  EXPECT_EQ(w().deployments.get(project.id), std::nullopt);
}

TEST_F(DrainTest, AnAgentStartedDuringADrainEndsItByItsRecordedTime) {
  const records::Project project = w().addServerProject("handed");
  std::optional<records::DrainingTree> recorded;
  processes::ProcessHandle old;
  {
    const auto before = deployerWith(kTestDrainLimit);
    old = deploy(*before, project, "handed 1", kLingeringServer);
    deploy(*before, project, "handed 2", kLingeringServer);
    recorded = w().deployments.get(project.id)->draining;
    // The agent ends: its wait stops, the tree and its record stay.
    w().run(before->leaveDrains());
  }
  ASSERT_TRUE(recorded);
  ASSERT_TRUE(processes::isAlive(old));
  const auto ended = watchEnd(old);

  // A new agent over the same records, with the agent's own drain limit: the recorded end holds.
  Deployments reloaded(w().paths, w().logger, [&]() { return w().scanOurs(); });
  w().run(reloaded.reclaim());
  ASSERT_EQ(reloaded.get(project.id)->draining, recorded);
  EXPECT_TRUE(processes::isAlive(old)) << "a drain is no orphan";
  Deployer after(w().loop.get_executor(), w().paths, w().logger, reloaded, w().workspace, w().toolchain, w().web,
                 w().confinement, w().services.logWriter, kTestSettle, kTestStartLimit, defaultBuildLimit(), 1,
                 kDrainLimit);
  const auto resumedAt = std::chrono::system_clock::now();
  after.resumeDrains();
  ASSERT_TRUE(w().runUntil([&] { return ended->has_value() && !after.draining(project.id); }, 20s));
  const double until = epochMilliseconds(recorded->until);
  EXPECT_GE(epochMilliseconds(**ended), until - 100) << "not before the recorded end";
  EXPECT_LT(epochMilliseconds(**ended), std::max(until, epochMilliseconds(resumedAt)) + 3000);
  EXPECT_FALSE(reloaded.get(project.id)->draining);
  EXPECT_FALSE(records::DeploymentsFile::validate(Json::parse(testing::readFile(reloaded.path())))
                   .records.at(project.id)
                   .draining);
}

}  // namespace
}  // namespace cairnfield::deploy
