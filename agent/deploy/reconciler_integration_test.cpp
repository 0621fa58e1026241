// The reconciler with the real deployer: Git heads through the test code host, mise, Caddy in
// development mode and real applications.

#include "agent/deploy/reconciler.hpp"

#include "agent/base/files.hpp"
#include "agent/base/json.hpp"
#include "agent/base/pause_for.hpp"
#include "agent/deploy/deployer.hpp"
#include "agent/host/processes/start_time.hpp"
#include "tests/support/deploy_world.hpp"
#include "tests/support/random_id.hpp"
#include "tests/support/test_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace cairnfield::deploy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::int64_t kFirstBeat = 1'800'000'000'000;

// How often `text` occurs in `logs`.
std::size_t occurrences(const std::string& logs, const std::string& text) {
  std::size_t count = 0;
  for (auto at = logs.find(text); at != std::string::npos; at = logs.find(text, at + text.size())) ++count;
  return count;
}

class ReconcilerIntegrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new testing::DeployWorld(); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  static testing::DeployWorld& w() { return *world_; }

  // A heartbeat that assigns `projects`, then the loop runs until the pass and its actions are done.
  void heartbeat(const std::vector<records::Project>& projects) {
    reconciler.reconcileFromHeartbeat(records::HeartbeatReply{"agent-1", projects});
    ASSERT_TRUE(w().runUntil(
        [&] {
          if (reconciler.isBusy(kReconcileKey)) return false;
          for (const auto& project : projects) {
            if (reconciler.isBusy(project.id)) return false;
          }
          for (const auto& id : known_) {
            if (reconciler.isBusy(id)) return false;
          }
          return true;
        },
        180s));
    for (const auto& project : projects) known_.push_back(project.id);
  }

  AssignmentsStore assignments{w().paths, w().logger};
  ProjectActionsOf<Deployer> actions{w().deployer};
  std::int64_t now = kFirstBeat;
  std::vector<int> fatalStatuses;
  Reconciler reconciler{w().loop.get_executor(),
                        assignments,
                        w().deployments,
                        w().git,
                        actions,
                        w().logger,
                        [this](int status) { fatalStatuses.push_back(status); },
                        [this] { return now; },
                        "\n"};

 private:
  static testing::DeployWorld* world_;
  std::vector<std::string> known_;
};

testing::DeployWorld* ReconcilerIntegrationTest::world_ = nullptr;

TEST_F(ReconcilerIntegrationTest, AFailedBuildBacksOffUntilTenMinutesPassOrANewHeadComes) {
  records::Project api = w().addServerProject("steady");
  const std::string host = "steady-example-com.localhost";
  const std::string v1 = w().commit(api, "version one");
  heartbeat({api});
  EXPECT_TRUE(w().serves(host, "version one"));
  EXPECT_THAT(w().logs(), HasSubstr("[success] [cairnfield] ✅ deployed steady@" + v1 + " to steady.example.com\n"));
  ASSERT_TRUE(w().deployments.get(api.id));
  EXPECT_EQ(w().deployments.get(api.id)->commitSha, v1);

  // The build of the new head fails: the old release keeps serving and the deploy is remembered.
  const std::string broken = w().commitFailingBuild(api);
  const std::string deployLine = "[info] [cairnfield] ⚙️ deploy for " + api.id + "\n";
  heartbeat({api});
  EXPECT_THAT(w().logs(), HasSubstr("[error] [cairnfield] 🚨 deploy failed for project " + api.id));
  EXPECT_EQ(reconciler.failedDeploys().at(api.id).commitSha, broken);
  EXPECT_EQ(w().deployments.get(api.id)->commitSha, v1);
  EXPECT_TRUE(w().serves(host, "version one"));
  const std::size_t tries = occurrences(w().logs(), deployLine);

  // Not again within ten minutes, though the recorded process is alive and nothing else changed.
  now = kFirstBeat + 599999;
  heartbeat({api});
  EXPECT_EQ(occurrences(w().logs(), deployLine), tries);

  // Once ten minutes have passed it is tried again, and fails again.
  now = kFirstBeat + 600000;
  heartbeat({api});
  EXPECT_EQ(occurrences(w().logs(), deployLine), tries + 1);
  EXPECT_EQ(reconciler.failedDeploys().at(api.id).failedAt, kFirstBeat + 600000);
  EXPECT_TRUE(w().serves(host, "version one"));

  // A new head goes live at once, within the back-off of the broken one.
  now += 1000;
  const std::string v3 = w().commit(api, "version three");
  heartbeat({api});
  EXPECT_TRUE(w().serves(host, "version three"));
  EXPECT_EQ(w().deployments.get(api.id)->commitSha, v3);
  EXPECT_THAT(reconciler.failedDeploys(), IsEmpty());
}

TEST_F(ReconcilerIntegrationTest, AReleaseThatCannotStartBacksOffWhileThePreviousOneServes) {
  records::Project api = w().addServerProject("fallback");
  const std::string host = "fallback-example-com.localhost";
  const std::string v1 = w().commit(api, "version one");
  heartbeat({api});
  ASSERT_TRUE(w().serves(host, "version one"));

  // The new head exits at start: the deploy fails and backs off, and the previous release is
  // back under its record with a live process.
  const std::string crashing = w().commitServer(api, "crashing", "process.exit(1);\n");
  heartbeat({api});
  EXPECT_THAT(w().logs(), HasSubstr("[error] [cairnfield] 🚨 deploy failed for project " + api.id));
  EXPECT_THAT(w().logs(), HasSubstr("⏪ fallback is back on its previous commit " + v1));
  EXPECT_EQ(reconciler.failedDeploys().at(api.id).commitSha, crashing);
  EXPECT_TRUE(w().serves(host, "version one", "/", 1s));
  const auto back = w().deployments.get(api.id);
  ASSERT_TRUE(back && back->process);
  EXPECT_EQ(back->commitSha, v1);

  // Within the back-off the failed head is not tried again, but the previous release is restarted
  // when its process dies.
  ::kill(-back->process->pid, SIGKILL);
  ASSERT_TRUE(w().runUntil([&] { return !processes::isAlive(*back->process); }, 10s));
  const std::string deployLine = "[info] [cairnfield] ⚙️ deploy for " + api.id + "\n";
  const std::size_t tries = occurrences(w().logs(), deployLine);
  now += 1000;
  heartbeat({api});
  EXPECT_EQ(occurrences(w().logs(), deployLine), tries);
  EXPECT_THAT(w().logs(), HasSubstr("[info] [cairnfield] ⚙️ restart for " + api.id + "\n"));
  EXPECT_TRUE(w().serves(host, "version one"));

  // A new good head goes live at once.
  now += 1000;
  const std::string v3 = w().commit(api, "version three");
  heartbeat({api});
  EXPECT_TRUE(w().serves(host, "version three"));
  EXPECT_EQ(w().deployments.get(api.id)->commitSha, v3);
  EXPECT_THAT(reconciler.failedDeploys(), IsEmpty());
}

TEST_F(ReconcilerIntegrationTest, AFailedRollbackLeavesThePreviousReleaseToTheNextPass) {
  records::Project api = w().addServerProject("shaky");
  const std::string host = "shaky-example-com.localhost";
  // The previous release cannot start while the marker exists.
  const std::filesystem::path marker = w().dir / "shaky-cannot-start";
  const std::string shaky =
      "const fs = require('fs');\n"
      "if (fs.existsSync(" +
      Json(marker.string()).dump() +
      ")) process.exit(1);\n"
      "const body = fs.readFileSync('built.txt', 'utf8');\n"
      "require('http').createServer((req, res) => res.end(body))"
      ".listen(Number(process.env.PORT), '127.0.0.1');\n";
  const std::string v1 = w().commitServer(api, "version one", shaky);
  heartbeat({api});
  ASSERT_TRUE(w().serves(host, "version one"));

  // Both the new release and the way back fail: both are logged, the failed target backs off, and
  // the previous release is recorded without a process.
  std::ofstream(marker) << "x";
  const std::string crashing = w().commitServer(api, "crashing", "process.exit(1);\n");
  heartbeat({api});
  EXPECT_THAT(w().logs(), HasSubstr("[error] [cairnfield] 🚨 deploy failed for project " + api.id));
  EXPECT_THAT(w().logs(), HasSubstr("[error] [cairnfield] 🚨 failed to put shaky back on " + v1));
  EXPECT_EQ(reconciler.failedDeploys().at(api.id).commitSha, crashing);
  ASSERT_TRUE(w().deployments.get(api.id));
  EXPECT_EQ(w().deployments.get(api.id)->commitSha, v1);
  EXPECT_EQ(w().deployments.get(api.id)->process, std::nullopt);

  // The next pass restarts the previous release, though its failed successor still backs off.
  std::filesystem::remove(marker);
  now += 1000;
  heartbeat({api});
  EXPECT_TRUE(w().serves(host, "version one"));
  EXPECT_EQ(w().deployments.get(api.id)->commitSha, v1);
  EXPECT_EQ(reconciler.failedDeploys().at(api.id).commitSha, crashing);
}

TEST_F(ReconcilerIntegrationTest, ASiteCaddyRefusesFailsOnlyItsOwnDeployInAPass) {
  records::Project moving = w().addServerProject("moving");
  const std::string movingHost = "moving-example-com.localhost";
  const std::string v1 = w().commit(moving, "moving one");
  heartbeat({moving});
  ASSERT_TRUE(w().serves(movingHost, "moving one"));

  // A site left by hand claims the name of the domain that the project moves to: Caddy refuses
  // the moved site. A new project deploys in the same pass.
  const std::filesystem::path byHand = w().web.siteFilePath(testing::randomProjectId());
  std::filesystem::create_directories(byHand.parent_path());
  files::atomic::write(byHand, "http://taken-example-com.localhost {\n  respond \"by hand\"\n}\n");
  records::Project moved = moving;
  moved.config.domains = {"taken.example.com"};
  const std::string v2 = w().commit(moved, "moving two");
  records::Project fresh = w().addServerProject("fresh");
  const std::string freshCommit = w().commit(fresh, "fresh one");

  // Both sites must come to one shared reload: a reload runs, held in Caddy's executable while a
  // hold file exists, until both applications have started and asked for theirs.
  const std::filesystem::path caddy = w().web.executablePath();
  const std::filesystem::path realCaddy = caddy.string() + ".real";
  const std::filesystem::path hold = w().dir / "hold-caddy";
  std::filesystem::rename(caddy, realCaddy);
  testing::writeFile(caddy, "#!/bin/sh\nwhile [ -e '" + hold.string() + "' ]; do sleep 0.05; done\nexec '" +
                                realCaddy.string() + "' \"$@\"\n");
  std::filesystem::permissions(caddy, std::filesystem::perms::owner_all);
  std::ofstream(hold) << "held";
  bool held = true;
  asio::co_spawn(w().loop, w().web.reload(), [&held](std::exception_ptr) { held = false; });
  const testing::DeployWorld::LogMark mark = w().logMark();
  asio::co_spawn(
      w().loop,
      [&]() -> asio::awaitable<void> {
        const PollPredicate bothStarted = [&]() -> asio::awaitable<bool> {
          co_return occurrences(w().logsSince(mark), "🚀 started node server.js") >= 2;
        };
        co_await pollUntil(bothStarted, 120s, 20ms);
        std::filesystem::remove(hold);
      },
      asio::detached);
  now += 1000;
  heartbeat({moved, fresh});
  EXPECT_FALSE(held);
  std::filesystem::remove(caddy);
  std::filesystem::rename(realCaddy, caddy);
  EXPECT_EQ(occurrences(w().logsSince(mark), "loading them apart"), 1u) << "the two sites shared one reload";

  EXPECT_TRUE(w().serves("fresh-example-com.localhost", "fresh one"));
  EXPECT_EQ(w().deployments.get(fresh.id)->commitSha, freshCommit);
  EXPECT_FALSE(reconciler.failedDeploys().contains(fresh.id)) << "the good deploy is not backed off";
  ASSERT_TRUE(reconciler.failedDeploys().contains(moving.id));
  EXPECT_EQ(reconciler.failedDeploys().at(moving.id).commitSha, v2);
  EXPECT_THAT(w().logs(), HasSubstr("ambiguous site definition"));
  EXPECT_TRUE(w().serves(movingHost, "moving one")) << "the refused project's previous site stays";
  EXPECT_EQ(w().deployments.get(moving.id)->commitSha, v1);
  std::filesystem::remove(byHand);
}

TEST_F(ReconcilerIntegrationTest, ProjectsUnassignedOrDisabledAreTornDown) {
  records::Project leaving = w().addServerProject("leaving");
  records::Project pausing = w().addServerProject("pausing");
  w().commit(leaving, "leaving");
  w().commit(pausing, "pausing");
  heartbeat({leaving, pausing});
  ASSERT_TRUE(w().serves("leaving-example-com.localhost", "leaving"));
  ASSERT_TRUE(w().serves("pausing-example-com.localhost", "pausing"));
  const auto leavingProcess = w().deployments.get(leaving.id)->process;
  const auto pausingProcess = w().deployments.get(pausing.id)->process;
  ASSERT_TRUE(leavingProcess && pausingProcess);

  // Unassigned: everything of the project goes.
  heartbeat({pausing});
  EXPECT_THAT(w().logs(), HasSubstr("[info] [cairnfield] projects have been unassigned: leaving\n"));
  EXPECT_THAT(w().logs(), HasSubstr("[info] [cairnfield] 🧹 tore down project " + leaving.id + "\n"));
  EXPECT_EQ(w().deployments.get(leaving.id), std::nullopt);
  EXPECT_FALSE(processes::isAlive(*leavingProcess));
  EXPECT_FALSE(w().answers("leaving-example-com.localhost", "leaving"));
  EXPECT_TRUE(w().answers("pausing-example-com.localhost", "pausing"));

  // Still assigned but disabled: torn down the same way.
  records::Project disabled = pausing;
  disabled.config.enabled = false;
  heartbeat({disabled});
  EXPECT_THAT(w().logs(), HasSubstr("[info] [cairnfield] 🧹 tore down project " + pausing.id + "\n"));
  EXPECT_EQ(w().deployments.get(pausing.id), std::nullopt);
  EXPECT_FALSE(processes::isAlive(*pausingProcess));
  EXPECT_FALSE(w().answers("pausing-example-com.localhost", "pausing"));
}

}  // namespace
}  // namespace cairnfield::deploy
