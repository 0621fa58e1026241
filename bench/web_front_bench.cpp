// One deploy-style change of the web front against the running Caddy, with 1 and with 100 site
// files: the web front rewrites one project's site file, validates and reloads (its admin probe
// included); the floor writes the same file and runs `caddy reload` by hand, and a second line
// runs `caddy validate` and `caddy reload` by hand, the steps the web front takes.

#include "agent/host/caddy/caddyfile.hpp"
#include "agent/host/caddy/web_front.hpp"
#include "agent/host/installer/installer.hpp"
#include "bench/bench_main.hpp"
#include "tests/support/caddy_ports_lock.hpp"
#include "tests/support/capture_console.hpp"
#include "tests/support/process_sweep.hpp"
#include "tests/support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace cairnfield;
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kCaddy = "/usr/bin/caddy";

// A web front in development mode over a temporary home, with Debian's Caddy in place of a
// downloaded one and the global Caddyfile written for it (Caddy 2.6 does not know
// `persist_config`).
class Bench {
 public:
  Bench()
      : sweep_(dir_.path().string()),
        console_(loop_),
        logger_(console_.logger("cairnfield")),
        installer_(loop_.get_executor(), logger_),
        web_(loop_.get_executor(), logger_, installer_, settings()) {
    ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg-config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "xdg-data").c_str(), 1);
    caddy::GlobalCaddyfileSettings global;
    global.developmentMode = true;
    global.storageRoot = web_.storageRoot();
    global.logPath = web_.logPath();
    global.adminAddress = web_.adminAddress();
    std::string text = caddy::globalCaddyfileText(global, "\n");
    const std::string unknownOption = "  persist_config off\n";
    text.erase(text.find(unknownOption), unknownOption.size());
    std::filesystem::create_directories(web_.caddyfilePath().parent_path());
    std::ofstream(web_.caddyfilePath()) << text;
    std::filesystem::create_symlink(kCaddy, web_.executablePath());
  }

  // Leaves exactly `count` server sites in place, loaded into the running Caddy.
  void prepare(int count) {
    std::filesystem::remove_all(web_.siteFilePath("p0").parent_path());
    for (int index = 0; index < count; ++index) {
      const std::string id = "p" + std::to_string(index);
      web_.writeSiteFile(id, caddy::serverSiteText({"http://" + id + "-example-com.localhost"}, 3000 + index, "\n"));
    }
    run(web_.reload());
    // The first reload starts Caddy in the background; wait for its admin endpoint.
    for (int attempt = 0; attempt < 100 && !run(web_.isAdminReachable()); ++attempt) {
    }
  }

  // The web front's change: the site file of p0, validation and reload. Each port is new, so that
  // the site always changes.
  void webFrontChange(int port) {
    web_.configureServerForDomains("p0", {"p0.example.com"}, port);
    run(web_.reload("p0"));
  }

  // The same site file, written by hand.
  void writeByHand(int port) {
    const std::string text = caddy::serverSiteText({"http://p0-example-com.localhost"}, port, "\n") + "\n";
    std::ofstream(web_.siteFilePath("p0"), std::ios::trunc) << text;
  }

  // Runs `caddy <command> --config <Caddyfile> --adapter caddyfile`, its output to the null device.
  void caddyByHand(const char* command) const {
    const std::string config = web_.caddyfilePath().string();
    std::vector<std::string> words{kCaddy, command, "--config", config, "--adapter", "caddyfile"};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, kCaddy, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (error != 0 || ::waitpid(pid, &status, 0) != pid || status != 0) {
      throw std::runtime_error(std::string("caddy ") + command + " failed");
    }
  }

 private:
  caddy::WebFrontSettings settings() const {
    caddy::WebFrontSettings settings;
    settings.installDir = dir_ / "home" / ".config" / "cairnfield" / "caddy";
    settings.caddyVersion = "2.11.9";
    settings.developmentMode = true;
    settings.platform = host::Platform{"linux", "x64"};
    return settings;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = asio::co_spawn(loop_, std::move(task), asio::use_future);
    // The reaper of the detached Caddy keeps the loop busy: run until the task is done.
    while (result.wait_for(0s) != std::future_status::ready) {
      if (loop_.stopped()) loop_.restart();
      loop_.run_one_for(10ms);
    }
    return result.get();
  }

  testing::CaddyPortsLock lock_;
  testing::TempDir dir_;
  testing::ProcessSweep sweep_;
  asio::io_context loop_;
  testing::CaptureConsole console_;
  log::Logger logger_;
  installer::Installer installer_;
  caddy::WebFront web_;
};

Bench* theBench = nullptr;
int prepared = -1;

void prepareFor(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  if (prepared != count) theBench->prepare(count);
  prepared = count;
}

void webFrontChange(benchmark::State& state) {
  prepareFor(state);
  static int port = 5000;
  for (auto _ : state) theBench->webFrontChange(port++);
}

void caddyReloadByHand(benchmark::State& state) {
  prepareFor(state);
  int port = 4000;
  for (auto _ : state) {
    theBench->writeByHand(port++ % 2 == 0 ? 4000 : 4001);
    theBench->caddyByHand("reload");
  }
}

void caddyValidateAndReloadByHand(benchmark::State& state) {
  prepareFor(state);
  int port = 4000;
  for (auto _ : state) {
    theBench->writeByHand(port++ % 2 == 0 ? 4000 : 4001);
    theBench->caddyByHand("validate");
    theBench->caddyByHand("reload");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!cairnfield::bench::initialize(argc, argv)) return 1;
  std::unique_ptr<Bench> instance;
  try {
    instance = std::make_unique<Bench>();
  } catch (const std::exception& error) {
    return cairnfield::bench::setUpFailed(error);
  }
  theBench = instance.get();
  for (const int sites : {1, 100}) {
    benchmark::RegisterBenchmark("webFrontChange", webFrontChange)
        ->Arg(sites)
        ->Iterations(20)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("caddyReloadByHand", caddyReloadByHand)
        ->Arg(sites)
        ->Iterations(20)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("caddyValidateAndReloadByHand", caddyValidateAndReloadByHand)
        ->Arg(sites)
        ->Iterations(20)
        ->Unit(benchmark::kMillisecond);
  }
  return cairnfield::bench::runBenchmarks();
}
