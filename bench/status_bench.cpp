// `cairnfield status` on a home with 10 and with 200 assigned projects (nine in ten static sites with a record
// and a site file, one in ten a server whose recorded process is a live `sleep` of this benchmark), a running
// daemon's published status and its lock held by this process, side by side:
//   statusReport/<n>    reading the state directory, the lock and /proc, then the table and the JSON document
//   statusProcess/<n>   the whole `cairnfield-agent <bundle> status` process, output discarded
//   agentVersion        `cairnfield-agent <bundle> --version`: the same process start-up doing nothing, its floor
// The whole process must end within 100 ms with 200 projects.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <vector>

#include "agent/base/json.hpp"
#include "agent/commands/status_report.hpp"
#include "agent/commands/status_view.hpp"
#include "agent/host/processes/start_time.hpp"
#include "agent/state/daemon_lock.hpp"
#include "bench/bench_main.hpp"
#include "tests/support/launched_program.hpp"
#include "tests/support/sample_records.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

namespace {

using namespace cairnfield;
namespace fs = std::filesystem;

// A running `sleep`, ended and reaped with the benchmark.
class Sleeper {
 public:
  Sleeper() {
    char program[] = "/bin/sleep";
    char seconds[] = "600";
    char* argv[] = {program, seconds, nullptr};
    if (::posix_spawn(&pid_, program, nullptr, nullptr, argv, environ) != 0) throw std::runtime_error("no sleep");
  }
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

// A home whose daemon (this process) has deployed `count` projects.
class StatusHome {
 public:
  explicit StatusHome(int count) {
    testing::writeFile(paths.agentFile(),
                       Json{{"id", testing::sampleUuid(9, 9)}, {"name", "bench"}, {"token", "t"}}.dump());
    Json projects = Json::array();
    Json records = Json::object();
    for (int i = 0; i < count; ++i) {
      const bool server = i % 10 == 0;
      const Json project = testing::sampleProjectJson(server ? 2 * i + 1 : 2 * i);
      const std::string id = project["id"];
      projects.push_back(project);
      Json record = {{"commitSha", std::string(40, 'a')},
                     {"config", project["config"]},
                     {"process", nullptr},
                     {"releaseDir", (paths.projectsDir() / id / "releases" / "r1").string()}};
      if (server) {
        sleepers_.push_back(std::make_unique<Sleeper>());
        const pid_t pid = sleepers_.back()->pid();
        std::optional<double> start;
        for (int tries = 0; !start && tries < 100; ++tries) start = processes::readStartTime(pid);
        record["process"] = {{"pid", pid}, {"startedAt", start.value_or(0)}};
      }
      records[id] = record;
      testing::writeFile(paths.stateDir() / "caddy" / "sites" / (id + ".caddy"),
                         "app" + std::to_string(i) + ".example.com, www.app" + std::to_string(i) +
                             ".example.com {\n  reverse_proxy 127.0.0.1:3000\n}\n");
    }
    testing::writeFile(paths.assignmentsFile(), Json{{"projects", projects}}.dump());
    testing::writeFile(paths.deploymentsFile(), records.dump());
    lock_ = DaemonLock::acquire(paths);
    testing::writeFile(paths.daemonStatusFile(), Json{{"pid", ::getpid()},
                                                      {"startedAt", "2026-12-16T10:00:00.000Z"},
                                                      {"lastHeartbeatAt", "2026-12-16T10:05:00.000Z"},
                                                      {"actions", Json::object()},
                                                      {"failures", Json::object()}}
                                                     .dump());
  }

  testing::TempDir home;
  StatePaths paths{home.path()};

 private:
  std::vector<std::unique_ptr<Sleeper>> sleepers_;
  std::optional<DaemonLock> lock_;
};

void statusReport(benchmark::State& state) {
  StatusHome home(static_cast<int>(state.range(0)));
  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  for (auto _ : state) {
    const auto report = cli::readStatusReport(home.paths);
    if (!report || report->projects.size() != static_cast<std::size_t>(state.range(0)) ||
        report->projects.front().state != cli::ProjectState::live || !report->problems.empty()) {
      state.SkipWithError("the report does not show every project live");
      return;
    }
    benchmark::DoNotOptimize(cli::statusTable(*report, log::ConsoleStyle{}, now));
    benchmark::DoNotOptimize(cli::statusJson(*report, now).dump());
  }
}
BENCHMARK(statusReport)->Arg(10)->Arg(200)->Unit(benchmark::kMillisecond);

// The agent's bundle: settings that no command here uses but that the agent checks at start.
fs::path writeBundle(const fs::path& dir) {
  const fs::path bundle = dir / "bundle.json";
  testing::writeFile(bundle, Json{{"AUTH_BASE_URL", "http://127.0.0.1:9"},
                                  {"MISE_VERSION", "2024.1.0"},
                                  {"CADDY_VERSION", "2.7.6"},
                                  {"CADDY_RELEASE_BASE", "http://127.0.0.1:9/caddy"},
                                  {"MISE_RELEASE_BASE", "http://127.0.0.1:9/mise"}}
                                 .dump());
  return bundle;
}

void statusProcess(benchmark::State& state) {
  StatusHome home(static_cast<int>(state.range(0)));
  const fs::path bundle = writeBundle(home.home.path());
  ::setenv("HOME", home.home.path().c_str(), 1);
  for (auto _ : state) {
    if (testing::runToEnd({CAIRNFIELD_AGENT_PATH, bundle.string(), "status"}) != 0) {
      state.SkipWithError("`status` did not end with 0");
      return;
    }
  }
}
BENCHMARK(statusProcess)->Arg(10)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void agentVersion(benchmark::State& state) {
  testing::TempDir dir;
  const fs::path bundle = writeBundle(dir.path());
  for (auto _ : state) {
    if (testing::runToEnd({CAIRNFIELD_AGENT_PATH, bundle.string(), "--version"}) != 0) {
      state.SkipWithError("`--version` did not end with 0");
      return;
    }
  }
}
BENCHMARK(agentVersion)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return cairnfield::bench::benchmarkMain(argc, argv); }
