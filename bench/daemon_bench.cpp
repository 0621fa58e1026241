// The product end to end, each figure beside its Node.js counterpart or split into its parts, in one run:
//   startUp/cairnfield         `cairnfield --version`: the product launcher carrying the agent
//   startUp/nodeLauncher       the same generic launcher packed with /usr/bin/node and a one-line ES-module bundle
//                              (packed with the prelude) that prints a version, run with `--version`
//   idleMemory/agent           resident memory (VmRSS, with its anonymous and file-backed parts and the peak) of
//                              the daemon's agent process with 10 projects deployed (eight static sites, two Node.js
//                              servers, all live through Caddy), after five idle heartbeats; the launcher's own
//                              beside it
//   idleMemory/node            `node -e 'setInterval(()=>{},1000)'`, measured the same way after as long
//   commitToServed/static      a new commit to its content served through Caddy, less the wait for the heartbeat
//   commitToServed/server      that picks it up: from that heartbeat's end to the first answer with the new
//                              content, split into the reconcile pass, fetch, tools, install (`npm install` of a
//                              local package), build and switch (build end to served); live_ms is the build's end
//                              to the daemon's "live at" line, which for a server comes after the 3 s the
//                              deployer lets the new process settle (it serves on the same port before that);
//                              deploys_per_commit counts the deploys of the project that each commit led to
// The world is the product as users run it (bench/product_world.hpp): the development service with the projects'
// repositories, a launcher packed like the product with settings that point at the service and beat every
// two seconds, `setup` and the daemon in a temporary home. Phase boundaries are the daemon's own log lines,
// timestamped as they appear in its log. Caddy runs on its fixed ports, under the tests' ports lock, held as by
// a whole agent.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/base/json.hpp"
#include "bench/bench_main.hpp"
#include "bench/product_world.hpp"
#include "tests/support/launched_program.hpp"
#include "tests/support/log_tail.hpp"
#include "tests/support/proc_status.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

namespace {

using namespace cairnfield;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::Clock;
using bench::endOf;
using bench::millisecondsBetween;
using bench::ProductWorld;
using bench::waitUntil;
using bench::WorldProject;

constexpr int kIdleBeats = 5;
// A pass must end before the next beat, so that the beat before a deploy is the one that started it.
constexpr int kPauseMs = 2000;
const fs::path kNode = "/usr/bin/node";

void reportMemory(benchmark::State& state, pid_t pid, const std::string& prefix = "") {
  const auto status = testing::procStatus(pid);
  const auto mib = [&](const char* field) { return status.contains(field) ? status.at(field) / 1024 : -1; };
  state.counters[prefix + "rss_MiB"] = mib("VmRSS");
  if (!prefix.empty()) return;
  state.counters["anon_MiB"] = mib("RssAnon");
  state.counters["file_MiB"] = mib("RssFile");
  state.counters["peak_MiB"] = mib("VmHWM");
  // Shared pages (the C library's) count in part, by the number of processes that map them.
  const auto rollup = testing::procMemoryRollup(pid);
  const auto rollupMib = [&](const char* field) { return rollup.contains(field) ? rollup.at(field) / 1024 : -1; };
  state.counters["pss_MiB"] = rollupMib("Pss");
  state.counters["private_MiB"] = rollupMib("Private_Clean") + rollupMib("Private_Dirty");
  state.counters["threads"] = status.contains("Threads") ? status.at("Threads") : -1;
}

// The phases of one commit to served, in milliseconds.
struct Phases {
  double pass = 0, fetch = 0, tools = 0, install = 0, build = 0, switchOver = 0, live = 0, total = 0;
  int deploys = 0;
};

// The files of a project's commit: a package whose build renders message.txt through a dependency, packed in
// the repository, into dist/index.html and built.txt; server.js serves built.txt.
std::map<std::string, std::string> projectFiles(const std::string& name, const std::string& message,
                                                const std::string& packageTarball) {
  return {
      {"package.json", Json{{"name", name},
                            {"version", "1.0.0"},
                            {"private", true},
                            {"dependencies", {{"greet", "file:vendor/greet-1.0.0.tgz"}}}}
                           .dump(2)},
      {"vendor/greet-1.0.0.tgz", packageTarball},
      {"build.js",
       "const fs = require('fs');\n"
       "const greet = require('greet');\n"
       "const page = greet(fs.readFileSync('message.txt', 'utf8'));\n"
       "fs.writeFileSync('built.txt', page);\n"
       "fs.mkdirSync('dist', { recursive: true });\n"
       "fs.writeFileSync('dist/index.html', page);\n"},
      {"server.js",
       "const http = require('http');\n"
       "const body = require('fs').readFileSync('built.txt', 'utf8');\n"
       "http.createServer((req, res) => res.end(body)).listen(Number(process.env.PORT), '127.0.0.1');\n"},
      {"message.txt", message},
  };
}

// The dependency every project installs: a one-file package, as `npm pack` lays it out.
std::string greetTarball() {
  testing::TempDir dir;
  testing::writeFile(dir / "greet/package/package.json", R"({"name":"greet","version":"1.0.0","main":"index.js"})");
  testing::writeFile(dir / "greet/package/index.js",
                     "module.exports = (message) => `<!doctype html><title>${message}</title><p>${message}</p>\\n`;\n");
  if (testing::runToEnd(
          {"/bin/tar", "-czf", (dir / "greet.tgz").string(), "-C", (dir / "greet").string(), "package"}) != 0) {
    throw std::runtime_error("tar failed");
  }
  return testing::readFile(dir / "greet.tgz");
}

// Ten projects (two servers, eight static sites) that install the dependency with npm, deployed and live.
std::unique_ptr<ProductWorld> makeWorld() {
  const std::string tarball = greetTarball();
  bench::ProductWorldOptions options;
  options.projects = 10;
  options.servers = 2;
  options.name = [](int index) {
    return index == 0 ? "api" : index == 1 ? "hooks" : index == 2 ? "app" : "site" + std::to_string(index);
  };
  options.files = [tarball](const WorldProject& project) {
    return projectFiles(project.name, project.message(), tarball);
  };
  options.configure = [](const WorldProject&, Json& config) {
    config["installScript"] = "npm install --offline --no-audit --no-fund";
  };
  options.bundle = {{"HEARTBEAT_PAUSE_MS", kPauseMs}};
  options.label = "daemon";
  auto world = std::make_unique<ProductWorld>(std::move(options));
  world->freshHome();
  world->startDaemon();
  world->awaitServing(600s);
  return world;
}

// Commits a new release of the project and measures its way to being served.
Phases commitAndServe(ProductWorld& world, WorldProject& project) {
  testing::LogTail& log = world.log();
  const std::size_t from = log.size();
  const std::string sha = world.commitRelease(project);
  const std::string message = project.message();
  const auto committed = Clock::now();
  const Clock::time_point served = world.awaitServedAfterBuild(project, sha, message, from);
  const std::string fetchLine = "📦 fetching " + project.name + "@" + sha;
  const std::string buildEnd = "🛠 build completed for " + project.name;
  Phases phases;
  phases.deploys = world.settle(project, from);
  const auto lines = log.since(from);
  // The lines of this commit's deploy, in order, from its fetch on: a deploy of the previous commit may come
  // first (see ProductWorld::settle).
  const auto next = [&](std::size_t start, const std::string& text) {
    for (std::size_t index = start; index < lines.size(); ++index) {
      if (lines[index].text.find(text) != std::string::npos) return index;
    }
    throw std::runtime_error("no line \"" + text + "\" in: " + endOf(world.daemon().output()));
  };
  const std::size_t fetch = next(0, fetchLine);
  const std::size_t tools = next(fetch, "🧰 setting up tools for " + project.name);
  const std::size_t install = next(tools, "📦 installing dependencies for " + project.name);
  const std::size_t build = next(install, "🛠 building " + project.name);
  const std::size_t buildEnded = next(build, buildEnd);
  // The commit is picked up by the last beat to end before its deploy began, or by a pass that was already
  // resolving the branches when it landed: then the clock starts at the commit.
  std::size_t deploy = fetch;
  while (deploy > 0 && lines[deploy].text.find("deploy for " + project.id) == std::string::npos) --deploy;
  Clock::time_point beat = committed;
  for (std::size_t index = 0; index < deploy; ++index) {
    if (lines[index].seen > beat && lines[index].text.find("heartbeat completed") != std::string::npos) {
      beat = lines[index].seen;
    }
  }
  const auto at = [&](std::size_t index) { return lines[index].seen; };
  phases.pass = millisecondsBetween(beat, at(fetch));
  phases.fetch = millisecondsBetween(at(fetch), at(tools));
  phases.tools = millisecondsBetween(at(tools), at(install));
  phases.install = millisecondsBetween(at(install), at(build));
  phases.build = millisecondsBetween(at(build), at(buildEnded));
  phases.switchOver = millisecondsBetween(at(buildEnded), served);
  phases.live = millisecondsBetween(at(buildEnded), at(next(buildEnded, "🌐 " + project.name + " live at")));
  phases.total = millisecondsBetween(beat, served);
  return phases;
}

std::unique_ptr<ProductWorld> theWorld;
std::optional<std::string> worldFailure;

// The world, made on first use; nothing when it cannot be made (the benchmark is skipped with the reason).
ProductWorld* world(benchmark::State& state) {
  if (!theWorld && !worldFailure) {
    try {
      theWorld = makeWorld();
    } catch (const std::exception& error) {
      worldFailure = error.what();
    }
  }
  if (worldFailure) state.SkipWithError(worldFailure->c_str());
  return theWorld.get();
}

// The same generic launcher packed with Node.js and a bundle that prints a version; made once per run.
struct NodeLauncher {
  testing::TempDir dir;
  fs::path launcher = dir / "node-launcher";

  NodeLauncher() {
    fs::create_directory(dir / "tmp");
    testing::writeFile(dir / "bundle.js", "console.log(\"1.0.0\");\n");
    if (testing::runToEnd({(bench::buildDirectory() / "cairnfield-pack").string(), "--runtime", kNode.string(),
                           "--bundle", (dir / "bundle.js").string(), "--js-prelude", "--output", launcher.string()}) !=
        0) {
      throw std::runtime_error("cairnfield-pack failed");
    }
    // Both launchers unpack here.
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  }
};

NodeLauncher& nodeLauncher() {
  static NodeLauncher setup;
  return setup;
}

// Runs a benchmark's body; a failure skips the benchmark with its reason, and the world is still taken down at
// the end of the run.
template <class Body>
void guarded(benchmark::State& state, Body body) {
  try {
    body();
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

void startUp(benchmark::State& state, const std::vector<std::string>& command) {
  for (auto _ : state) {
    if (testing::runToEnd(command) != 0) return state.SkipWithError(("failed: " + command.front()).c_str());
  }
}

void startUpProduct(benchmark::State& state) {
  const fs::path product = bench::buildDirectory() / "cairnfield";
  if (!fs::exists(product)) return state.SkipWithError("the product launcher cairnfield is not built");
  guarded(state, [&] {
    nodeLauncher();
    startUp(state, {product.string(), "--version"});
  });
}

void startUpNode(benchmark::State& state) {
  guarded(state, [&] { startUp(state, {nodeLauncher().launcher.string(), "--version"}); });
}

// The time reported is the idle wait.
void idleAgent(benchmark::State& state) {
  ProductWorld* running = world(state);
  if (running == nullptr) return;
  guarded(state, [&] {
    for (auto _ : state) running->awaitBeats(kIdleBeats);
  });
  if (state.error_occurred()) return;
  const pid_t launcher = running->daemon().pid();
  const std::optional<pid_t> agent = testing::childOf(launcher);
  if (!agent) return state.SkipWithError("no agent process under the launcher");
  reportMemory(state, *agent);
  reportMemory(state, launcher, "launcher_");
}

void idleNode(benchmark::State& state) {
  ProductWorld* running = world(state);
  if (running == nullptr) return;
  testing::LaunchedProgram node(kNode, {"-e", "setInterval(()=>{},1000)"}, {}, running->dir() / "node.log");
  guarded(state, [&] {
    for (auto _ : state) running->awaitBeats(kIdleBeats);
  });
  if (!state.error_occurred()) reportMemory(state, node.pid());
}

void commitToServed(benchmark::State& state, const std::string& name) {
  ProductWorld* running = world(state);
  if (running == nullptr) return;
  WorldProject& project = running->project(name);
  Phases sum;
  guarded(state, [&] {
    for (auto _ : state) {
      const Phases phases = commitAndServe(*running, project);
      state.SetIterationTime(phases.total / 1000);
      sum.pass += phases.pass;
      sum.fetch += phases.fetch;
      sum.tools += phases.tools;
      sum.install += phases.install;
      sum.build += phases.build;
      sum.switchOver += phases.switchOver;
      sum.live += phases.live;
      sum.deploys += phases.deploys;
    }
  });
  if (state.error_occurred()) return;
  const auto mean = [&](double total) { return total / static_cast<double>(state.iterations()); };
  state.counters["pass_ms"] = mean(sum.pass);
  state.counters["fetch_ms"] = mean(sum.fetch);
  state.counters["tools_ms"] = mean(sum.tools);
  state.counters["install_ms"] = mean(sum.install);
  state.counters["build_ms"] = mean(sum.build);
  state.counters["switch_ms"] = mean(sum.switchOver);
  state.counters["live_ms"] = mean(sum.live);
  state.counters["deploys_per_commit"] = mean(sum.deploys);
}

BENCHMARK(startUpProduct)->Name("startUp/cairnfield")->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(startUpNode)->Name("startUp/nodeLauncher")->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(idleAgent)->Name("idleMemory/agent")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(idleNode)->Name("idleMemory/node")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(commitToServed, staticSite, std::string("app"))
    ->Name("commitToServed/static")
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(commitToServed, server, std::string("api"))
    ->Name("commitToServed/server")
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!cairnfield::bench::initialize(argc, argv)) return 1;
  // A world that could not be made skips its benchmarks with the reason, and so ends the run with 1.
  const int status = cairnfield::bench::runBenchmarks();
  theWorld.reset();
  return status;
}
