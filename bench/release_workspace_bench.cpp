// Reusing an existing release: releases::ensure of a release whose working tree is already at
// its commit (no fetch, no token request; the Git presence test and one `git rev-parse HEAD`),
// beside its floor, one bare `git rev-parse HEAD` through the command runner.

#include "agent/deploy/release_id.hpp"
#include "agent/deploy/release_workspace.hpp"
#include "agent/state/credentials.hpp"
#include "bench/bench_main.hpp"
#include "tests/support/capture_console.hpp"
#include "tests/support/git_host.hpp"
#include "tests/support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <stdexcept>

namespace {

namespace asio = boost::asio;
namespace testing = cairnfield::testing;
using namespace cairnfield;

// Runs the loop until `operation` has finished; the servers' own tasks keep running.
template <class T>
T runUntilDone(asio::io_context& loop, asio::awaitable<T> operation) {
  auto result = asio::co_spawn(loop, std::move(operation), asio::use_future);
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) loop.run_one();
  return result.get();
}

// A code host with one project, the agent's workspace, and one release made.
struct World {
  World()
      : host(loop.get_executor(), dir / "remote"),
        project(host.addProject("acme", "site")),
        paths(dir / "home"),
        console(loop),
        api(settingsFor(host.service), paths, console.logger("cairnfield")),
        git(paths, api, console.logger("cairnfield")),
        workspace(paths, git, console.logger("cairnfield")) {
    saveAgentIdentity(paths, {host.service.agentId(), "machine", host.service.issueAgentToken()});
    commitSha = host.repos.commit("acme/site.git", "main", {{"index.html", "hello"}});
    releaseId = releases::toReleaseId(commitSha, project.config);
    releaseDir = runUntilDone(loop, workspace.ensure(project, commitSha, releaseId));
  }

  static BuildSettings settingsFor(const testing::FakeService& service) {
    BuildSettings settings;
    settings.authBaseUrl = service.baseUrl();
    return settings;
  }

  testing::TempDir dir;
  asio::io_context loop;
  testing::GitHost host;
  records::Project project;
  StatePaths paths;
  testing::CaptureConsole console;
  ApiClient api;
  git::GitAccess git;
  releases::ReleaseWorkspace workspace;
  std::string commitSha;
  std::string releaseId;
  std::filesystem::path releaseDir;
};

void ensureExistingRelease(benchmark::State& state) {
  World world;
  const auto requests = world.host.server.requests().size();
  for (auto _ : state) {
    const auto directory =
        runUntilDone(world.loop, world.workspace.ensure(world.project, world.commitSha, world.releaseId));
    if (directory != world.releaseDir) throw std::runtime_error("ensure returned another directory");
  }
  state.counters["fetchRequests"] = static_cast<double>(world.host.server.requests().size() - requests);
  state.counters["tokenRequests"] = static_cast<double>(world.host.service.callCount("git token") - 1);
}

void gitRevParseFloor(benchmark::State& state) {
  World world;
  for (auto _ : state) {
    exec::RunOptions options;
    options.cwd = world.releaseDir;
    const auto result = runUntilDone(world.loop, exec::run("git", {"rev-parse", "HEAD"}, std::move(options)));
    if (result.stdout != world.commitSha) throw std::runtime_error("rev-parse printed another commit");
  }
}

BENCHMARK(ensureExistingRelease)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(gitRevParseFloor)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return cairnfield::bench::benchmarkMain(argc, argv); }
