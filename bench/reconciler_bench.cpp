// The reconciler: planActions over 10,000 assigned projects (most in their steady state, some with a
// new head, a dead process or no record); and one reconcile pass over 50 and 200 projects whose
// remotes each answer every request after 200 ms, beside its floor, the same pass over one such
// project, with several bounds on the `git ls-remote` runs at once. A bound as large as the
// number of projects is no bound: the 50-project pass then takes about as long as one. The same
// passes against remotes that answer at once show what the Git processes alone cost on the
// machine; `git_processes` is the most Git processes seen running at once (sampled every 5 ms),
// which is what the bound keeps down: each holds a few megabytes and a slot in the process table;
// `unresolved_per_pass` counts the projects whose head a pass could not resolve: those it gave up on
// at its Git limit (30 s for the whole resolution), which a bound too small for the remotes' pace
// leads to, and those whose requests timed out on a host swamped by runs without a bound.

#include "agent/deploy/plan_actions.hpp"
#include "agent/deploy/reconciler.hpp"
#include "agent/state/credentials.hpp"
#include "bench/bench_main.hpp"
#include "tests/support/capture_console.hpp"
#include "tests/support/git_host.hpp"
#include "tests/support/proc_status.hpp"
#include "tests/support/sample_records.hpp"
#include "tests/support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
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
    input.deployments[project.id] =
        records::DeploymentRecord{"old", project.config, std::nullopt, "/releases/old", std::nullopt};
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
  World(int count, std::chrono::milliseconds delay, std::size_t bound)
      : host(loop.get_executor(), dir / "remote"),
        paths(dir / "home"),
        console(loop),
        api(settingsFor(host.service), paths, console.logger("cairnfield")),
        git(paths, api, console.logger("cairnfield"), git::GitSystem(), limitsOf(bound)),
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

  static git::GitLimits limitsOf(std::size_t bound) {
    git::GitLimits limits;
    limits.remoteRuns = bound;
    return limits;
  }

  // One pass, then the loop runs until its idle actions are done; notes the most Git processes
  // seen at once and the projects whose head the pass could not resolve (the Git limit, a request
  // that timed out). Any other error fails the benchmark.
  void pass() {
    const std::size_t errorsBefore = console.err().size();
    asio::steady_timer sampler(loop);
    std::function<void()> sample = [&] {
      mostGitProcesses = std::max(mostGitProcesses, testing::runningChildrenNamed(::getpid(), "git"));
      sampler.expires_after(5ms);
      sampler.async_wait([&](boost::system::error_code error) {
        if (!error) sample();
      });
    };
    sample();
    runUntilDone(loop, reconciler.reconcile(projects));
    sampler.cancel();
    auto busy = [this] {
      for (const auto& project : projects) {
        if (reconciler.isBusy(project.id)) return true;
      }
      return false;
    };
    while (busy()) loop.run_one();
    std::istringstream errors(console.err().substr(errorsBefore));
    for (std::string line; std::getline(errors, line);) {
      if (line.empty()) continue;
      if (line.find("failed to resolve") == std::string::npos) throw std::runtime_error(line);
      ++unresolved;
    }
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
  int mostGitProcesses = 0;
  int unresolved = 0;
};

void reconcilePass(benchmark::State& state) {
  World world(static_cast<int>(state.range(0)), std::chrono::milliseconds(state.range(1)),
              static_cast<std::size_t>(state.range(2)));
  world.mostGitProcesses = 0;
  world.unresolved = 0;
  for (auto _ : state) world.pass();
  state.counters["git_processes"] = world.mostGitProcesses;
  state.counters["unresolved_per_pass"] =
      static_cast<double>(world.unresolved) / static_cast<double>(state.iterations());
}

BENCHMARK(planActions10000)->Unit(benchmark::kMillisecond);
constexpr auto kAgentBound = static_cast<std::int64_t>(git::kRemoteRunLimit);

BENCHMARK(reconcilePass)
    ->ArgNames({"projects", "delayMs", "bound"})
    ->Args({1, kRemoteDelay.count(), kAgentBound})
    ->Args({50, kRemoteDelay.count(), kAgentBound})
    ->Args({50, kRemoteDelay.count(), 50})
    ->Args({50, 0, kAgentBound})
    ->Args({50, 0, 50})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(reconcilePass)
    ->ArgNames({"projects", "delayMs", "bound"})
    ->Args({200, kRemoteDelay.count(), 4})
    ->Args({200, kRemoteDelay.count(), kAgentBound})
    ->Args({200, kRemoteDelay.count(), 16})
    ->Args({200, kRemoteDelay.count(), 200})
    ->Args({200, 0, 2})
    ->Args({200, 0, kAgentBound})
    ->Args({200, 0, 200})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return cairnfield::bench::benchmarkMain(argc, argv); }
