// The reconciler: planActions over 10,000 assigned projects (most in their steady state, some with a
// new head, a dead process or no record); and one reconcile pass over 50 projects whose remotes
// each answer every request after 200 ms, beside its floor, the same pass over one such project.
// The heads are resolved in parallel, so the 50-project pass should take about as long as one; the
// same 50 projects answering at once show what the Git processes alone cost on the machine.

#include "agent/deploy/plan_actions.hpp"
#include "agent/deploy/reconciler.hpp"
#include "agent/state/credentials.hpp"
#include "bench/bench_main.hpp"
#include "tests/support/capture_console.hpp"
#include "tests/support/git_host.hpp"
#include "tests/support/sample_records.hpp"
#include "tests/support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace {

namespace asio = boost::asio;
namespace testing = cairnfield::testing;
using namespace cairnfield;
using namespace std::chrono_literals;

constexpr auto kRemoteDelay = 200ms;

// Runs the loop until `operation` has finished; the servers' own tasks keep running.
template <class T>
T runUntilDone(asio::io_context& loop, asio::awaitable<T> operation) {
  auto result = asio::co_spawn(loop, std::move(operation), asio::use_future);
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) loop.run_one();
  return result.get();
}

// A plan input of `count` projects: every one recorded and alive; each tenth has a new head, each
// hundredth a dead process (server) or no record, each thousandth is disabled.
deploy::PlanInput planInput(int count) {
  deploy::PlanInput input;
  input.now = 1'800'000'000'000;
  for (int n = 0; n < count; ++n) {
    Json json = testing::sampleProjectJson(n);
    if (n % 1000 == 999) json["config"]["enabled"] = false;
    const records::Project project = records::Project::validate(json);
    input.desired.push_back(project);
    input.remoteHeads[project.id] = n % 10 == 3 ? "new" : "old";
    if (n % 100 == 57) continue;
    input.deployments[project.id] = records::DeploymentRecord{"old", project.config, std::nullopt, "/releases/old"};
    if (n % 100 != 21) input.alive.insert(project.id);
  }
  input.failed[input.desired[13].id] = deploy::FailedDeploy{"new", input.desired[13].config, input.now};
  return input;
}

void planActions10000(benchmark::State& state) {
  const deploy::PlanInput input = planInput(10000);
  std::size_t actions = 0;
  for (auto _ : state) {
    const auto plan = deploy::planActions(input);
    actions = plan.size();
    benchmark::DoNotOptimize(plan.data());
  }
  state.counters["actions"] = static_cast<double>(actions);
}

// Takes every action and does nothing with it.
struct IdleActions final : deploy::ProjectActions {
  asio::awaitable<void> deploy(records::Project, std::string) override { co_return; }
  asio::awaitable<void> restart(std::string, records::DeploymentRecord) override { co_return; }
  asio::awaitable<void> teardown(std::string) override { co_return; }
};

// A code host whose `count` remotes answer after `delay`, and the agent's reconciler.
struct World {
  World(int count, std::chrono::milliseconds delay)
      : host(loop.get_executor(), dir / "remote"),
        paths(dir / "home"),
        console(loop),
        api(settingsFor(host.service), paths, console.logger("cairnfield")),
        git(paths, api, console.logger("cairnfield")),
        assignments(paths, console.logger("cairnfield")),
        deployments(paths, console.logger("cairnfield")),
        reconciler(loop.get_executor(), assignments, deployments, git, actions, console.logger("cairnfield"),
                   [](int status) { std::_Exit(status); }) {
    saveAgentIdentity(paths, {host.service.agentId(), "machine", host.service.issueAgentToken()});
    for (int n = 0; n < count; ++n) {
      const std::string name = "repo-" + std::to_string(n);
      projects.push_back(host.addProject("acme", name));
      host.repos.commit("acme/" + name + ".git", "main", {{"a", "1"}});
    }
    host.server.setReplyDelay(delay);
    // A first pass fetches the Git tokens, which later passes reuse.
    pass();
  }

  static BuildSettings settingsFor(const testing::FakeService& service) {
    BuildSettings settings;
    settings.authBaseUrl = service.baseUrl();
    return settings;
  }

  // One pass, then the loop runs until its idle actions are done.
  void pass() {
    runUntilDone(loop, reconciler.reconcile(projects));
    auto busy = [this] {
      for (const auto& project : projects) {
        if (reconciler.isBusy(project.id)) return true;
      }
      return false;
    };
    while (busy()) loop.run_one();
    if (!console.err().empty()) throw std::runtime_error(console.err());
  }

  testing::TempDir dir;
  asio::io_context loop;
  testing::GitHost host;
  StatePaths paths;
  testing::CaptureConsole console;
  ApiClient api;
  git::GitAccess git;
  AssignmentsStore assignments;
  deploy::Deployments deployments;
  IdleActions actions;
  deploy::Reconciler reconciler;
  std::vector<records::Project> projects;
};

void reconcilePass(benchmark::State& state) {
  World world(static_cast<int>(state.range(0)), std::chrono::milliseconds(state.range(1)));
  for (auto _ : state) world.pass();
}

BENCHMARK(planActions10000)->Unit(benchmark::kMillisecond);
BENCHMARK(reconcilePass)
    ->ArgNames({"projects", "delayMs"})
    ->Args({1, kRemoteDelay.count()})
    ->Args({50, kRemoteDelay.count()})
    ->Args({50, 0})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return cairnfield::bench::benchmarkMain(argc, argv); }
