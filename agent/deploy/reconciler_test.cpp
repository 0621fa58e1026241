/*
 * Runs the reconciler against scripted actions instead of a real deployer, with Git heads from a
 * test code host and a clock that is a plain number. A test stores or hands over a list of
 * projects, lets the loop run until the reconciler is idle, then compares the recorded calls, the
 * console text, the back-off entries and the published status. Planning and acting can be waited
 * for apart, and a gate holds actions in between so that a test can look at them under way. A test
 * that closes the gate must open it before it waits for the actions. The scripted actions write no
 * deployment records, so a test sets those itself where a later pass should find them.
 */
#include "agent/deploy/reconciler.hpp"

#include "agent/base/cancel_signal.hpp"
#include "agent/base/completion.hpp"
#include "agent/deploy/disk_floor.hpp"
#include "agent/deploy/release_id.hpp"
#include "agent/host/processes/start_time.hpp"
#include "agent/state/credentials.hpp"
#include "tests/support/capture_console.hpp"
#include "tests/support/git_host.hpp"
#include "tests/support/proc_status.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>

namespace cairnfield::deploy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Counts milliseconds: ten minutes later is kStart + 600000. Tests move the clock by assigning
// World::now, so no real time has to pass for a back-off to end.
constexpr std::int64_t kStart = 1'800'000'000'000;

// Records every action it is handed; fails those of the projects in `failing`, postpones those in
// `postponing` for lack of disk space, raises a FatalError for those in `fatal`, and holds every
// action while `gate` is set and not yet done.
struct RecordingActions final : ProjectActions {
  // In the order the actions began. A call is added before its outcome is decided, so failed,
  // postponed and cancelled actions are listed as well.
  std::vector<std::string> calls;
  // This set and the two below hold project ids, not names. An entry stays in force until a test
  // removes it, so a failing project fails again at each further try.
  std::set<std::string> failing;
  std::set<std::string> postponing;
  std::set<std::string> fatal;
  // Null lets actions run straight through.
  std::shared_ptr<Completion> gate;
  // Applies to every action whatever its project, and wins over the three sets above.
  bool cancel = false;

  // The arguments are taken by value so that they live in the coroutine's frame while the action
  // is held at the gate. A deploy is listed under the project's name; restart and teardown are
  // handed only the id and are listed under that.
  asio::awaitable<void> deploy(records::Project project, std::string commitSha) override {
    co_await perform("deploy " + project.name + "@" + commitSha, project.id);
  }
  asio::awaitable<void> restart(std::string projectId, records::DeploymentRecord record) override {
    co_await perform("restart " + projectId + "@" + record.commitSha, projectId);
  }
  asio::awaitable<void> teardown(std::string projectId) override {
    co_await perform("teardown " + projectId, projectId);
  }

 private:
  // The order of the checks decides when several outcomes are set: cancellation, then the fatal
  // error, the failure and the postponement. They are read after the wait, so a test can still
  // change the outcome of an action that is being held.
  asio::awaitable<void> perform(std::string call, std::string projectId) {
    // Comes before the wait, so that a held action can already be seen in `calls`.
    calls.push_back(call);
    // The local copy of the pointer keeps the Completion alive during the wait, even if the test
    // resets `gate` meanwhile.
    if (auto held = gate) co_await held->wait();
    if (cancel) throw OperationCancelled();
    // The status 3 is what the fatal handler has to receive unchanged; a missing machine identity
    // arrives there as 1, so the two causes can be told apart.
    if (fatal.contains(projectId)) throw FatalError(3, "scripted fatal error of " + call);
    if (failing.contains(projectId)) throw std::runtime_error("scripted failure of " + call);
    if (postponing.contains(projectId)) throw DeployPostponed(call, "c", 3, 16, "/state");
  }
};

// A code host, the agent's stores and Git access, recording actions and a clock the test moves.
struct World {
  World(asio::io_context& loop, const testing::TempDir& dir, git::GitLimits gitLimits = {})
      : host(loop.get_executor(), dir / "remote"),
        paths(dir / "home"),
        console(loop),
        api(settingsFor(host.service), paths, console.logger("cairnfield")),
        git(paths, api, console.logger("cairnfield"), git::GitSystem(), gitLimits),
        assignments(paths, console.logger("cairnfield")),
        deployments(paths, console.logger("cairnfield")),
        reconciler(
            loop.get_executor(), assignments, deployments, git, actions, console.logger("cairnfield"),
            [this](int status) { fatalStatuses.push_back(status); }, [this] { return now; }, "\n") {
    // Git access needs this identity to get a token. Without the file a pass ends in a fatal
    // error, which one test brings about by removing it.
    saveAgentIdentity(paths, {host.service.agentId(), "machine", host.service.issueAgentToken()});
  }

  // Static because it is called while the members are still being initialised; it works from the
  // service alone and touches no other member.
  static BuildSettings settingsFor(const testing::FakeService& service) {
    BuildSettings settings;
    settings.authBaseUrl = service.baseUrl();
    return settings;
  }

  // Project `repoName` of acme, with a first commit on main unless `withBranch` is false.
  records::Project project(const std::string& repoName, bool withBranch = true) {
    records::Project project = host.addProject("acme", repoName);
    // Keyed by repository name. The entry stays at this first commit: a test that commits again
    // has to keep the new hash itself. With `withBranch` false there is no entry at all.
    if (withBranch) heads[repoName] = host.repos.commit("acme/" + repoName + ".git", "main", {{"a", "1"}});
    ids.push_back(project.id);
    return project;
  }

  // Another project `name` of the repository of `project`, on `branch`.
  records::Project sibling(const records::Project& project, const std::string& name, const std::string& branch) {
    records::Project other = host.addProject(project.owner, project.repoName);
    // Owner, repository and connection end up equal to those of `project`, as the test of shared
    // remote runs needs; name and branch are set apart.
    other.connectionId = project.connectionId;
    other.name = name;
    other.config.branch = branch;
    ids.push_back(other.id);
    return other;
  }

  // How many times Git asked the code host for the references of `repoName`.
  std::size_t referenceRequests(const std::string& repoName) const {
    std::size_t count = 0;
    for (const auto& request : host.server.requests()) {
      // Adds 1 for a match and 0 otherwise. Comparing the start only lets the query that Git
      // appends to info/refs vary, and the ".git" after the name keeps "site" from also counting a
      // repository called "site-two".
      count += request.target.starts_with("/git/acme/" + repoName + ".git/info/refs");
    }
    return count;
  }

  records::HeartbeatReply reply(std::vector<records::Project> projects) const {
    return records::HeartbeatReply{host.service.agentId(), std::move(projects)};
  }

  // A record of `project` at `commitSha` with its current configuration and no process.
  void record(const records::Project& project, const std::string& commitSha) {
    // With no process the project counts as not running: if it is assigned and the commit is still
    // the head, the next pass restarts it; if it is not assigned, the next pass tears it down.
    deployments.set(project.id,
                    records::DeploymentRecord{commitSha, project.config, std::nullopt, "/releases/x", std::nullopt});
  }

  // Suspends on the loop's own executor, so passes and actions go on meanwhile. A blocking sleep
  // would hold up the very work the tests wait for.
  static asio::awaitable<void> sleep(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
  }

  // Waits until no pass plans.
  asio::awaitable<void> planned() {
    while (reconciler.isBusy(kReconcileKey)) co_await sleep(5ms);
  }

  // Waits until no pass plans and no action of a known project is queued or running.
  asio::awaitable<void> settled() {
    // Looks at the pass and at the projects without suspending in between, so a pass cannot hand
    // over an action unseen between the two looks.
    auto busy = [this] {
      if (reconciler.isBusy(kReconcileKey)) return true;
      for (const std::string& id : ids) {
        // Only ids noted by project() and sibling() are known here; the action of a project made
        // in another way would not be waited for.
        if (reconciler.isBusy(id)) return true;
      }
      return false;
    };
    while (busy()) co_await sleep(5ms);
  }

  // Requests a pass over the stored assignments and waits for it and its actions.
  asio::awaitable<void> pass() {
    reconciler.reconcileFromDisk();
    // Relies on the reconcile key being busy as soon as the request returns: settled() looks at
    // once and would otherwise be done before the pass began.
    co_await settled();
  }

  // The whole standard output comes first and the error output after it, so the position of a text
  // says nothing about timing across the two streams.
  std::string logged() const { return console.out() + console.err(); }

  // The members are built in this order. The host comes first because the API client's settings
  // need its base URL; the reconciler comes after the stores, the actions, the clock and the
  // status list it is given, and so is destroyed before them.
  testing::GitHost host;
  StatePaths paths;
  testing::CaptureConsole console;
  ApiClient api;
  git::GitAccess git;
  AssignmentsStore assignments;
  Deployments deployments;
  RecordingActions actions;
  // The reconciler reads it through a lambda, so an assignment takes effect the next time it asks
  // for the time.
  std::int64_t now = kStart;
  // The handler here only notes the status it is given, so the test process lives on and the
  // number of calls can be checked.
  std::vector<int> fatalStatuses;
  Reconciler reconciler;
  std::map<std::string, std::string> heads;
  std::vector<std::string> ids;
};

records::Project named(const std::string& id, const std::string& name) {
  records::Project project;
  project.id = id;
  project.name = name;
  return project;
}

TEST(AssignmentChangesTest, ListsAssignedAndUnassignedNamesThenTheHeartbeat) {
  const auto a = named("id-a", "alpha");
  const auto b = named("id-b", "beta");
  const auto c = named("id-c", "gamma");
  // Same id as `a` under another name. Projects are compared by id, so going from {a, b} to {b,
  // renamed} reports neither an assignment nor a departure.
  const auto renamed = named("id-a", "alpha two");
  struct Case {
    std::vector<records::Project> previous, next;
    // Stands between the lines only; the text itself does not end with one.
    std::string_view lineEnd;
    std::string expected;
  };
  // Names keep the order of the list they come from: {a} to {a, c, b} gives "gamma, beta", the
  // order in the new list, and {a, b, c} to {b} gives "alpha, gamma", the order in the old one. A
  // list that merely changes its order adds nothing.
  const Case cases[] = {
      {{a}, {a, c, b}, "\n", "projects have been assigned: gamma, beta\n❤️ heartbeat completed"},
      {{c, a}, {b, a, c}, "\n", "projects have been assigned: beta\n❤️ heartbeat completed"},
      {{a, b, c}, {b}, "\n", "projects have been unassigned: alpha, gamma\n❤️ heartbeat completed"},
      {{a},
       {b, c},
       "\r\n",
       "projects have been assigned: beta, gamma\r\nprojects have been unassigned: alpha\r\n❤️ heartbeat "
       "completed"},
      {{a, b}, {b, renamed}, "\n", "❤️ heartbeat completed"},
      {{}, {}, "\r\n", "❤️ heartbeat completed"},
  };
  for (const Case& c : cases) EXPECT_EQ(assignmentChangesText(c.previous, c.next, c.lineEnd), c.expected);
  EXPECT_EQ(Reconciler::platformLineEnd(), "\n");
}

TEST(ReconcilerTest, HeartbeatStoresLogsAndHandsOverTheActions) {
  testing::TempDir dir;
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    World world(loop, dir);
    const records::Project site = world.project("site");
    const records::Project branchless = world.project("empty", false);
    const records::Project api = world.project("api");

    // Two projects assigned: the one whose branch exists is deployed; the other gets no action and
    // no message.
    world.reconciler.reconcileFromHeartbeat(world.reply({site, branchless}));
    // Checked before the first co_await: the heartbeat has stored its list when it returns and
    // does not leave that to the pass.
    EXPECT_EQ(world.assignments.current().projects, (std::vector{site, branchless}));
    co_await world.settled();
    EXPECT_THAT(world.actions.calls, ElementsAre("deploy site@" + world.heads["site"]));
    // The second heartbeat line has no prefix of its own, because both lines are logged as one
    // message.
    EXPECT_EQ(world.logged(),
              "[info] [cairnfield] projects have been assigned: site, empty\n❤️ heartbeat completed\n"
              "[info] [cairnfield] ⚙️ deploy for " +
                  site.id +
                  "\n"
                  "[success] [cairnfield] ✅ deployed site@" +
                  world.heads["site"] + " to app1.example.com, www.app1.example.com\n");

    // The site leaves, a new project comes: the teardown is handed over before the deploy.
    world.record(site, world.heads["site"]);
    world.actions.calls.clear();
    // Holds both actions, so the output compared below has their start lines but no result yet.
    world.actions.gate = std::make_shared<Completion>(loop.get_executor());
    const auto before = world.console.out().size();
    world.reconciler.reconcileFromHeartbeat(world.reply({branchless, api}));
    co_await world.planned();
    // planned() returns as soon as planning ends; the pause gives the actions handed over time to
    // start and log.
    co_await world.sleep(50ms);
    EXPECT_EQ(world.console.out().substr(before),
              "[info] [cairnfield] projects have been assigned: api\nprojects have been unassigned: site\n"
              "❤️ heartbeat completed\n"
              "[info] [cairnfield] ⚙️ teardown for " +
                  site.id +
                  "\n"
                  "[info] [cairnfield] ⚙️ deploy for " +
                  api.id + "\n");
    world.actions.gate->set();
    co_await world.settled();
    EXPECT_THAT(world.actions.calls, ElementsAre("teardown " + site.id, "deploy api@" + world.heads["api"]));
    EXPECT_THAT(world.logged(), HasSubstr("[info] [cairnfield] 🧹 tore down project " + site.id + "\n"));
    world.actions.gate.reset();

    // A heartbeat without changes stores nothing new and only says so.
    const auto after = world.console.out().size();
    world.reconciler.reconcileFromHeartbeat(world.reply({branchless, api}));
    co_await world.settled();
    // Only the start is compared, because the pass still acts: the scripted actions changed no
    // records, so the site's record is still there to tear down and the api still has none.
    EXPECT_THAT(world.console.out().substr(after),
                StartsWith("[info] [cairnfield] ❤️ heartbeat completed\n[info]"));
  });
}

TEST(ReconcilerTest, FailedDeployBacksOffForTenMinutesUnlessTheTargetChanges) {
  testing::TempDir dir;
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    World world(loop, dir);
    const records::Project site = world.project("site");
    world.assignments.updateAll(world.reply({site}));
    world.actions.failing.insert(site.id);

    co_await world.pass();
    // A failed target is remembered as commit and configuration together, with the time of the
    // failure.
    EXPECT_EQ(world.reconciler.failedDeploys().at(site.id), (FailedDeploy{world.heads["site"], site.config, kStart}));
    EXPECT_THAT(world.console.err(), HasSubstr("[error] [cairnfield] 🚨 deploy failed for project " + site.id +
                                               " scripted failure of deploy site@" + world.heads["site"]));

    // Within the back-off the same target is not tried, not even once its time is nearly up.
    world.now = kStart + 1;
    co_await world.pass();
    world.now = kStart + 599999;
    co_await world.pass();
    // Three passes, at 0, 1 and 599999 ms, made one call between them.
    EXPECT_EQ(world.actions.calls.size(), 1u);

    // Exactly ten minutes later it is tried again, and fails again with a new time.
    world.now = kStart + 600000;
    co_await world.pass();
    EXPECT_EQ(world.actions.calls.size(), 2u);
    // The second failure starts a new span, so this target is not due again before kStart +
    // 1200000.
    EXPECT_EQ(world.reconciler.failedDeploys().at(site.id).failedAt, kStart + 600000);

    // A new head is deployed at once; its success ends the back-off.
    world.actions.failing.clear();
    const std::string next = world.host.repos.commit("acme/site.git", "main", {{std::string("a"), std::string("2")}});
    // Just 1 ms after the last failure: the old target is still backed off, so only the changed
    // commit can explain the deploy that follows.
    world.now += 1;
    co_await world.pass();
    EXPECT_THAT(world.actions.calls, ElementsAre("deploy site@" + world.heads["site"],
                                                 "deploy site@" + world.heads["site"], "deploy site@" + next));
    EXPECT_THAT(world.reconciler.failedDeploys(), IsEmpty());
  });
}

TEST(ReconcilerTest, APostponedDeployIsNotBackedOffButTriedAgainAtEveryPass) {
  testing::TempDir dir;
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    World world(loop, dir);
    DaemonStatus status(world.paths, world.console.logger("cairnfield"));
    status.started();
    world.reconciler.publishTo(status);
    const records::Project site = world.project("site");
    world.assignments.updateAll(world.reply({site}));
    world.actions.postponing.insert(site.id);

    co_await world.pass();
    // 1 ms is far within the ten minutes that a failed deploy waits, so a second call shows that
    // no back-off was entered.
    world.now += 1;
    co_await world.pass();
    EXPECT_EQ(world.actions.calls.size(), 2u) << "the next pass tries again at once";
    EXPECT_THAT(world.reconciler.failedDeploys(), IsEmpty());
    EXPECT_TRUE(DaemonStatus::read(world.paths)->failures.empty());
    EXPECT_THAT(world.logged(), Not(HasSubstr("deploy failed"))) << "the deployer says why, once";

    // It goes ahead by itself once there is room.
    world.actions.postponing.clear();
    world.now += 1;
    co_await world.pass();
    EXPECT_EQ(world.actions.calls.size(), 3u);
    EXPECT_THAT(world.logged(), HasSubstr("✅ deployed site@" + world.heads["site"]));

    // A postponement the deployer published goes with a project that goes before its first deploy,
    // and once the record holds its commit.
    status.deployPostponed("gone", "c", 3, 16, "/state");
    // The scripted action only throws and publishes nothing, so both postponements are entered by
    // hand. This one names the commit that the record set next holds, while "gone" is neither
    // assigned nor recorded.
    status.deployPostponed(site.id, world.heads["site"], 3, 16, "/state");
    world.record(site, world.heads["site"]);
    co_await world.pass();
    EXPECT_TRUE(DaemonStatus::read(world.paths)->postponements.empty());
  });
}

TEST(ReconcilerTest, FailedRestartsAndTeardownsAreLoggedAndPlannedAgain) {
  testing::TempDir dir;
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    World world(loop, dir);
    const records::Project site = world.project("site");
    const records::Project gone = world.project("gone");
    world.record(site, world.heads["site"]);
    world.record(gone, world.heads["gone"]);
    world.assignments.updateAll(world.reply({site}));
    world.actions.failing = {site.id, gone.id};

    co_await world.pass();
    co_await world.pass();
    // The second pass plans the same two actions although the clock has not moved: the back-off is
    // for deploys alone. In both passes the teardown comes before the restart.
    EXPECT_THAT(world.actions.calls,
                ElementsAre("teardown " + gone.id, "restart " + site.id + "@" + world.heads["site"],
                            "teardown " + gone.id, "restart " + site.id + "@" + world.heads["site"]));
    EXPECT_THAT(world.reconciler.failedDeploys(), IsEmpty());
    EXPECT_THAT(world.console.err(),
                HasSubstr("[warn] [cairnfield] 🔁 process for project " + site.id + " is not running, restarting\n"));
    EXPECT_THAT(world.console.err(), HasSubstr("[error] [cairnfield] 🚨 restart failed for project " + site.id));
    EXPECT_THAT(world.console.err(), HasSubstr("[error] [cairnfield] 🚨 teardown failed for project " + gone.id));
  });
}

TEST(ReconcilerTest, RemoteThatCannotBeAskedFallsBackToTheRecordedCommit) {
  testing::TempDir dir;
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    World world(loop, dir);
    const records::Project site = world.project("site");
    records::Project lost = world.project("lost");
    lost.repoName = "missing";  // no such repository on the host
    world.record(lost, "recorded");
    world.assignments.updateAll(world.reply({site, lost}));

    co_await world.pass();
    // Without an answer from the remote, the recorded commit serves as the target. As the record
    // has no process, that leads to a restart of "recorded" and not to a teardown or to no action.
    EXPECT_THAT(world.actions.calls,
                ElementsAre("deploy site@" + world.heads["site"], "restart " + lost.id + "@recorded"));
    EXPECT_THAT(world.console.err(), HasSubstr("[error] [cairnfield] failed to resolve main for lost "));
  });
}

TEST(ReconcilerTest, ProjectsOfOneRepositoryShareOneRemoteRun) {
  testing::TempDir dir;
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    World world(loop, dir);
    const records::Project site = world.project("site");
    const records::Project docs = world.sibling(site, "docs", "main");
    const records::Project preview = world.sibling(site, "preview", "next");
    // Only the branch next gets this commit, so a head handed to the wrong branch would show in
    // the calls below.
    const std::string next = world.host.repos.commit("acme/site.git", "next", {{"b", "2"}});
    const records::Project alone = world.project("alone");

    world.assignments.updateAll(world.reply({site, alone, docs, preview}));
    co_await world.pass();
    // Actions follow the order of the assigned list, with `alone` in the middle, though the heads
    // around it came from one shared run.
    EXPECT_THAT(world.actions.calls,
                ElementsAre("deploy site@" + world.heads["site"], "deploy alone@" + world.heads["alone"],
                            "deploy docs@" + world.heads["site"], "deploy preview@" + next));
    // Three projects and two branches of one repository cost what one project of its own costs.
    EXPECT_GT(world.referenceRequests("alone"), 0u);
    // Compared with another repository instead of a fixed number, since one Git run may ask for
    // the references more than once, for example first without credentials.
    EXPECT_EQ(world.referenceRequests("site"), world.referenceRequests("alone"));
  });
}

TEST(ReconcilerTest, StallingRemotesEndThePassWithinTheGitLimitAndNoMoreRunsThanTheBound) {
  testing::TempDir dir;
  git::GitLimits limits;
  limits.remoteRuns = 2;
  limits.remoteHead = 2500ms;
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    World world(loop, dir, limits);
    std::vector<records::Project> projects;
    for (int n = 0; n < 6; ++n) projects.push_back(world.project("stalled-" + std::to_string(n)));
    world.assignments.updateAll(world.reply(projects));
    world.host.server.setReplyDelay(testing::Reply::kForever);

    const auto started = std::chrono::steady_clock::now();
    // Requested directly and not through pass(), so that the loop below can count the Git
    // processes while the pass is planning.
    world.reconciler.reconcileFromDisk();
    int most = 0;
    while (world.reconciler.isBusy(kReconcileKey)) {
      most = std::max(most, testing::runningChildrenNamed(::getpid(), "git"));
      co_await World::sleep(10ms);
    }
    const auto took = std::chrono::steady_clock::now() - started;
    // No remote answers, so nothing but the limit can end the pass.
    EXPECT_GE(took, 2500ms);
    // A limit on each run instead of one on the pass would take three rounds of two runs: 7.5 s.
    EXPECT_LT(took, 6000ms);
    // Equality checks both sides: the bound was not exceeded in the samples, and two runs did go
    // on at once.
    EXPECT_EQ(most, 2);
    // These projects have no record to fall back on, so an unanswered remote leaves nothing to act
    // on.
    EXPECT_THAT(world.actions.calls, IsEmpty());
    for (const records::Project& project : projects) {
      EXPECT_THAT(world.logged(), HasSubstr("failed to resolve main for " + project.name + " no answer from acme/" +
                                            project.repoName + " within the pass's 2500 ms for Git"));
    }

    // Nothing stays stuck: once the remote answers, passes deploy them all (a slow machine may
    // need a second pass within the short limit).
    world.host.server.setReplyDelay(0ms);
    // No deploy is recorded, so a later pass deploys the same projects again; the set counts equal
    // calls once.
    std::set<std::string> deployed;
    for (int pass = 0; pass < 3 && deployed.size() < 6; ++pass) {
      co_await world.pass();
      deployed.insert(world.actions.calls.begin(), world.actions.calls.end());
    }
    EXPECT_EQ(deployed.size(), 6u) << world.logged();
  });
}

TEST(ReconcilerTest, OnePassPlansAtATimeAndBusyProjectsAreLeftOut) {
  testing::TempDir dir;
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    World world(loop, dir);
    const records::Project site = world.project("site");
    const records::Project api = world.project("api");
    world.host.server.setReplyDelay(300ms);

    // A request while a pass is planning is dropped, with the list it carried.
    world.actions.gate = std::make_shared<Completion>(loop.get_executor());
    world.reconciler.requestReconcile({site});
    // Already true before the loop has run anything, so the request itself marks the pass as
    // planning. That is what makes the second request below come too late.
    EXPECT_TRUE(world.reconciler.isBusy(kReconcileKey));
    world.reconciler.requestReconcile({site, api});
    co_await world.planned();
    co_await world.sleep(50ms);
    EXPECT_THAT(world.actions.calls, ElementsAre("deploy site@" + world.heads["site"]));
    // The api was only in the dropped list; it would be busy by now if that list had been kept for
    // a further pass.
    EXPECT_FALSE(world.reconciler.isBusy(api.id));

    // The site's deploy still runs: the next pass hands over only the api's deploy.
    world.host.server.setReplyDelay(0ms);
    world.reconciler.requestReconcile({site, api});
    co_await world.planned();
    EXPECT_TRUE(world.reconciler.isBusy(site.id));
    world.actions.gate->set();
    co_await world.settled();
    // The site has no record, so a pass would have planned its deploy again; being busy is what
    // kept it out.
    EXPECT_THAT(world.actions.calls,
                ElementsAre("deploy site@" + world.heads["site"], "deploy api@" + world.heads["api"]));
    EXPECT_THAT(world.logged(), Not(HasSubstr("reconcile failed")));
  });
}

TEST(ReconcilerTest, AProjectBusyWhenThePassReadTheRecordsIsLeftOutThoughItsActionEndsMeanwhile) {
  testing::TempDir dir;
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    World world(loop, dir);
    const records::Project site = world.project("site");
    world.actions.gate = std::make_shared<Completion>(loop.get_executor());
    world.reconciler.requestReconcile({site});
    co_await world.planned();
    EXPECT_TRUE(world.reconciler.isBusy(site.id));

    // The next pass reads the records while the deploy runs, then waits for the remote; the
    // deploy ends and records its commit meanwhile. Planning from the old records would deploy
    // the same commit again.
    world.host.server.setReplyDelay(300ms);
    world.reconciler.requestReconcile({site});
    // Falls between the two moments that matter: the records have been read by now, and the
    // remote's reply, delayed by 300 ms, is still to come.
    co_await world.sleep(100ms);
    world.record(site, world.heads["site"]);
    // The site is idle again before the remote answers, so a busy check made only at the end of
    // planning would find it free.
    world.actions.gate->set();
    co_await world.settled();
    EXPECT_THAT(world.actions.calls, ElementsAre("deploy site@" + world.heads["site"]));
  });
}

TEST(ReconcilerTest, RunActionLetsCancellationThrough) {
  testing::TempDir dir;
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    World world(loop, dir);
    const records::Project site = world.project("site");
    world.actions.cancel = true;
    bool cancelled = false;
    ReconcileAction action{DeployAction{world.heads["site"], site}};
    try {
      // Called without a pass, so that whatever leaves runAction() arrives here. An ordinary
      // failure would not: it becomes a log line and a back-off entry, and the checks below expect
      // neither.
      co_await world.reconciler.runAction(action);
    } catch (const OperationCancelled&) {
      cancelled = true;
    }
    EXPECT_TRUE(cancelled);
    EXPECT_THAT(world.reconciler.failedDeploys(), IsEmpty());
    EXPECT_THAT(world.console.err(), Not(HasSubstr("failed")));
  });
}

TEST(ReconcilerTest, ActionsUnderWayAndFailedDeploysArePublished) {
  testing::TempDir dir;
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    World world(loop, dir);
    DaemonStatus status(world.paths, world.console.logger("cairnfield"));
    status.started();
    world.reconciler.publishTo(status);
    const records::Project site = world.project("site");
    world.actions.failing.insert(site.id);
    world.actions.gate = std::make_shared<Completion>(loop.get_executor());
    world.reconciler.requestReconcile({site});
    co_await world.planned();
    co_await world.sleep(20ms);
    // Derived from commit and configuration together, so the published id can be checked both
    // while the deploy runs and after it has failed.
    const std::string releaseId = releases::toReleaseId(world.heads["site"], site.config);
    EXPECT_EQ(DaemonStatus::read(world.paths)->actions.at(site.id).commitSha, world.heads["site"]);
    EXPECT_EQ(DaemonStatus::read(world.paths)->actions.at(site.id).releaseId, releaseId);

    world.actions.gate->set();
    co_await world.settled();
    const auto failed = DaemonStatus::read(world.paths).value();
    EXPECT_TRUE(failed.actions.empty());
    // Refers into `failed`, which has to be a named copy: a reference into the temporary that
    // read() returns would dangle.
    const DaemonFailure& failure = failed.failures.at(site.id);
    EXPECT_EQ(failure.commitSha, world.heads["site"]);
    EXPECT_EQ(failure.releaseId, releaseId) << "whose build log `logs --build` and `status` look for";
    EXPECT_EQ(failure.retryAfter - failure.failedAt, kFailedDeployBackOff);
    EXPECT_EQ(failure.error, "scripted failure of deploy site@" + world.heads["site"]);

    // A later success clears it.
    world.actions.failing.clear();
    world.actions.gate.reset();
    // Brings the clock to the failure's retry time, from which on the same target may be deployed
    // again.
    world.now += kFailedDeployBackOff.count();
    co_await world.pass();
    world.reconciler.requestReconcile({site});
    co_await world.settled();
    EXPECT_TRUE(DaemonStatus::read(world.paths)->failures.empty());
  });
}

TEST(ReconcilerTest, AFatalErrorHaltsTheReconcilerAndReachesTheFatalHandler) {
  testing::TempDir actionDir;
  testing::TempDir passDir;
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    // An action: its fatal error is neither logged as a failed deploy nor backed off, and nothing
    // is planned or run after it, though other projects' actions were waiting.
    {
      World world(loop, actionDir);
      const records::Project site = world.project("site");
      const records::Project api = world.project("api");
      world.actions.fatal.insert(site.id);
      world.reconciler.requestReconcile({site});
      co_await world.settled();
      EXPECT_THAT(world.fatalStatuses, ElementsAre(3));
      EXPECT_TRUE(world.reconciler.halted());
      EXPECT_THAT(world.reconciler.failedDeploys(), IsEmpty());
      EXPECT_THAT(world.logged(), Not(HasSubstr("failed")));
      EXPECT_THAT(world.logged(), Not(HasSubstr("✅")));

      // The api is new and would be deployed by any pass that still ran, so the unchanged list of
      // calls shows that the halt also covers later requests.
      world.reconciler.requestReconcile({site, api});
      co_await world.settled();
      EXPECT_THAT(world.actions.calls, ElementsAre("deploy site@" + world.heads["site"]));
      // Still a single entry: the request after the halt did not call the handler a second time.
      EXPECT_THAT(world.fatalStatuses, ElementsAre(3));
    }
    // A pass: the machine's identity is gone when a Git token is needed; the store's message is the
    // one error logged, no action is handed over and no "reconcile failed" follows.
    {
      World world(loop, passDir);
      const records::Project site = world.project("site");
      // The file that World's constructor saved. It has to go before the first pass, which is when
      // Git access needs it.
      std::filesystem::remove(world.paths.agentFile());
      world.reconciler.requestReconcile({site});
      co_await world.settled();
      EXPECT_THAT(world.fatalStatuses, ElementsAre(1));
      EXPECT_THAT(world.actions.calls, IsEmpty());
      EXPECT_THAT(world.console.err(), HasSubstr("not registered. run `cairnfield setup` first."));
      EXPECT_THAT(world.logged(), Not(HasSubstr("reconcile failed")));
    }
  });
}

// The process is what the test below varies; commit and path are arbitrary.
records::DeploymentRecord recordWith(const records::ProjectConfig& config,
                                     std::optional<records::ProcessHandle> process) {
  return {"a", config, process, "/r", std::nullopt};
}

TEST(ReconcilerTest, AliveProjectsAreTheRecordsWhoseProcessStillRuns) {
  testing::TempDir dir;
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    World world(loop, dir);
    // The test's own process is certain to be running, so with this pid the recorded start time
    // alone decides.
    const double startedAt = processes::readStartTime(::getpid()).value();
    records::DeploymentMap snapshot;
    const records::ProjectConfig config = world.project("site").config;
    // A start time that is 1500 off still counts as the same process; an exact comparison would
    // fail here.
    snapshot[std::string("running")] = recordWith(config, records::ProcessHandle{::getpid(), startedAt + 1500});
    // The pid is alive, but a start time 5000 earlier is too far off: the pid is taken to belong
    // to another process now, and the project counts as not running.
    snapshot[std::string("reused pid")] = recordWith(config, records::ProcessHandle{::getpid(), startedAt - 5000});
    snapshot[std::string("none")] = recordWith(config, std::nullopt);
    const std::unordered_set<std::string> alive = co_await world.reconciler.aliveProjects(snapshot);
    EXPECT_THAT(alive, ::testing::UnorderedElementsAre("running"));
  });
}

}  // namespace
}  // namespace cairnfield::deploy
