// The cost of confining a project's start, side by side with an unconfined one: /bin/true run through
// the command runner until it has ended,
// - unconfined, as the agent started everything before;
// - confined as an application start is: its sandbox built (every entry beside the way down to the
//   state directory opened and added, the project's directory, the tools, its port, the scopes), then
//   enforced by the child before exec;
// - with one ruleset built beforehand and shared, as the two scripts of a deploy share theirs;
// and the building of a sandbox alone. The state directory lies in a lived-in home (80 entries, 30 in
// .config) so that the ruleset has as many rules as on a user's machine; "rules" counts those beside
// the way down. The target is a confined start within 5 ms.

#include "agent/exec/command_runner.hpp"
#include "agent/host/confine/confinement.hpp"
#include "agent/host/confine/path_siblings.hpp"
#include "bench/bench_main.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace asio = boost::asio;
namespace confine = cairnfield::confine;
namespace exec = cairnfield::exec;
namespace fs = std::filesystem;

constexpr const char* kProject = "bench-project";
constexpr int kPort = 3000;

// A user's home with the agent's state directory in it.
struct LivedInHome {
  LivedInHome() {
    for (int n = 0; n < 80; ++n) {
      if (n % 2 == 0) {
        fs::create_directories(home / (".tool-" + std::to_string(n)));
      } else {
        cairnfield::testing::writeFile(home / (".rc-" + std::to_string(n)), "");
      }
    }
    for (int n = 0; n < 30; ++n) fs::create_directories(home / ".config" / ("app-" + std::to_string(n)));
    fs::create_directories(paths.projectsDir() / kProject / "releases" / "r1");
    fs::create_directories(paths.stateDir() / "mise" / "data");
  }

  cairnfield::testing::TempDir dir;
  fs::path home = dir / "home";
  cairnfield::StatePaths paths{home};
  confine::ToolDirectories tools{.root = paths.stateDir() / "mise", .stores = {paths.stateDir() / "mise" / "data"}};
};

// Runs /bin/true under `restrictions` to its end on `loop`.
void runTrue(asio::io_context& loop, exec::ChildRestrictions restrictions) {
  exec::RunOptions options;
  options.restrictions = std::move(restrictions);
  std::exception_ptr failure;
  asio::co_spawn(loop, exec::run("/bin/true", {}, options),
                 [&](std::exception_ptr error, exec::RunResult) { failure = error; });
  loop.run();
  loop.restart();
  if (failure) std::rethrow_exception(failure);
}

// The confinement of the home, or why the kernel cannot confine (the benchmark then skips).
bool confinable(benchmark::State& state, const confine::Confinement& confinement) {
  if (confinement.confines()) return true;
  state.SkipWithError(confinement.description().c_str());
  return false;
}

void unconfinedStart(benchmark::State& state) {
  asio::io_context loop;
  for (auto _ : state) runTrue(loop, {});
}

void confinedStart(benchmark::State& state) {
  const LivedInHome home;
  const confine::Confinement confinement(home.paths, home.tools);
  if (!confinable(state, confinement)) return;
  asio::io_context loop;
  for (auto _ : state) runTrue(loop, confinement.forApplication(kProject, kPort).restrictions);
  int rules = 0;
  confine::visitSiblingsAlong(fs::canonical(home.paths.stateDir()), [&](const confine::PathSibling&) { ++rules; });
  state.counters["rules"] = rules;
}

void confinedStartSharedRuleset(benchmark::State& state) {
  const LivedInHome home;
  const confine::Confinement confinement(home.paths, home.tools);
  if (!confinable(state, confinement)) return;
  const confine::Sandbox sandbox = confinement.forScripts(kProject);
  asio::io_context loop;
  for (auto _ : state) runTrue(loop, sandbox.restrictions);
}

void sandboxBuild(benchmark::State& state) {
  const LivedInHome home;
  const confine::Confinement confinement(home.paths, home.tools);
  if (!confinable(state, confinement)) return;
  for (auto _ : state) benchmark::DoNotOptimize(confinement.forApplication(kProject, kPort));
}

BENCHMARK(unconfinedStart)->Iterations(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(confinedStart)->Iterations(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(confinedStartSharedRuleset)->Iterations(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(sandboxBuild)->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return cairnfield::bench::benchmarkMain(argc, argv); }
