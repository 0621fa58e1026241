// The outage of a server project while a deploy switches it to a new release: from the moment
// its old process is gone to the end of the web front's reload (the "live at" line), with the
// deployer's 3000 ms settle time, side by side with the same switch at a settle time of 0 (the
// cost of stopping, starting and reloading alone). Each iteration also records how long clients
// going through Caddy actually got no answer from the application. Runs the real Git fixture,
// mise, Caddy on its fixed ports (under the tests' ports lock) and Node.js.

#include "agent/base/files.hpp"
#include "agent/deploy/deployer.hpp"
#include "agent/deploy/deployments.hpp"
#include "agent/deploy/release_workspace.hpp"
#include "agent/host/caddy/caddyfile.hpp"
#include "agent/host/processes/start_time.hpp"
#include "agent/http/http_client.hpp"
#include "agent/service/api_client.hpp"
#include "agent/state/credentials.hpp"
#include "tests/support/caddy_ports_lock.hpp"
#include "tests/support/capture_console.hpp"
#include "tests/support/git_host.hpp"
#include "tests/support/process_sweep.hpp"
#include "tests/support/random_id.hpp"
#include "tests/support/release_mirror.hpp"
#include "tests/support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

using namespace cairnfield;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kServerJs = R"(const http = require('http');
const body = require('fs').readFileSync('message.txt', 'utf8');
http.createServer((req, res) => res.end(body)).listen(Number(process.env.PORT), '127.0.0.1');
)";

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// One agent home with a server project, as the deployer tests build it.
class Bench {
 public:
  Bench()
      : sweep_(dir_.path().string()),
        home_("HOME", dir_ / "home"),
        host_(loop_.get_executor(), dir_ / "remote"),
        mirror_(loop_.get_executor()),
        console_(loop_),
        logger_(console_.logger("cairnfield")),
        paths_(dir_ / "home"),
        api_(apiSettings(), paths_, logger_),
        git_(paths_, api_, logger_),
        installer_(loop_.get_executor(), logger_),
        workspace_(paths_, git_, logger_),
        toolchain_(installer_, paths_, testing::ReleaseFiles::miseVersion(), mirror_.miseReleaseBase()),
        web_(loop_.get_executor(), logger_, installer_, webSettings()),
        deployments_(paths_, logger_, [] { return noScan(); }) {
    ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg-config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "xdg-data").c_str(), 1);
    saveAgentIdentity(paths_, {host_.service.agentId(), "machine", host_.service.issueAgentToken()});
    caddy::GlobalCaddyfileSettings global;
    global.developmentMode = true;
    global.storageRoot = web_.storageRoot();
    global.logPath = web_.logPath();
    std::string text = caddy::globalCaddyfileText(global, "\n");
    const std::string unknownOption = "  persist_config off\n";
    text.erase(text.find(unknownOption), unknownOption.size());
    fs::create_directories(web_.caddyfilePath().parent_path());
    files::atomic::write(web_.caddyfilePath(), text);

    project_ = host_.addProject("acme", "api");
    project_.id = testing::randomProjectId();
    host_.service.setProjects(Json::array({project_.toJson()}));
    records::ProjectConfig& config = project_.config;
    config.cwd = ".";
    config.domains = {"api.example.com"};
    config.tools = "node path:/usr\n";
    config.installScript = "";
    config.buildScript = "";
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
    config.port = static_cast<double>(acceptor.local_endpoint().port());
    config.settings = records::ServerSettings{"node server.js"};
  }

  ~Bench() {
    if (const auto record = deployments_.get(project_.id); record && record->process) {
      ::kill(-record->process->pid, SIGKILL);
    }
  }

  struct Switch {
    double stopToLive = 0;
    double visibleOutage = 0;
  };

  // Deploys a new commit with the given settle time and measures the switch.
  Switch switchOnce(std::chrono::milliseconds settle) {
    deploy::Deployer deployer(loop_.get_executor(), paths_, logger_, deployments_, workspace_, toolchain_, web_,
                              settle);
    const std::string message = "release " + std::to_string(++releases_);
    const std::string commit = host_.repos.commit("acme/api.git", "main",
                                                  {{"server.js", kServerJs}, {"message.txt", message}}, message);
    const auto previous = deployments_.get(project_.id);
    const std::size_t logged = console_.out().size();

    auto done = asio::co_spawn(loop_, deployer.deploy(project_, commit), asio::use_future);
    std::optional<Clock::time_point> stopped;
    std::optional<Clock::time_point> live;
    // The outage that clients see: from the first failed request to the first answer of the new
    // release, probed every 5 ms through Caddy.
    std::optional<Clock::time_point> firstFailure;
    std::optional<Clock::time_point> newAnswer;
    bool probing = false;
    auto probe = [&]() -> asio::awaitable<void> {
      probing = true;
      std::string body;
      try {
        http::Request request;
        request.url = "http://127.0.0.1:8080/";
        request.headers = {{"Host", "api-example-com.localhost"}};
        request.headTimeout = 2000ms;
        http::Response response = co_await http::send(std::move(request));
        body = co_await response.text();
        if (response.status() != 200) body.clear();
      } catch (const std::exception&) {
      }
      const auto now = Clock::now();
      if (body.empty() && !firstFailure && previous) firstFailure = now;
      if (body == message && !newAnswer) newAnswer = now;
      probing = false;
    };
    auto nextProbe = Clock::now();
    std::optional<Clock::time_point> finished;
    while (done.wait_for(0s) != std::future_status::ready || (previous && !newAnswer)) {
      if (loop_.stopped()) loop_.restart();
      loop_.run_one_for(1ms);
      const auto now = Clock::now();
      if (!stopped && (!previous || !previous->process || !processes::isAlive(*previous->process))) stopped = now;
      if (!live && console_.out().find("🌐 api live at", logged) != std::string::npos) live = now;
      if (!probing && now >= nextProbe) {
        asio::co_spawn(loop_, probe(), asio::detached);
        nextProbe = now + 5ms;
      }
      if (!finished && done.wait_for(0s) == std::future_status::ready) finished = now;
      if (finished && millisecondsBetween(*finished, now) > 10000) break;
    }
    // The probe in flight refers to this frame: let it finish first.
    while (probing) {
      if (loop_.stopped()) loop_.restart();
      loop_.run_one_for(1ms);
    }
    done.get();
    Switch result;
    if (stopped && live) result.stopToLive = millisecondsBetween(*stopped, *live);
    if (firstFailure && newAnswer) result.visibleOutage = millisecondsBetween(*firstFailure, *newAnswer);
    return result;
  }

 private:
  static asio::awaitable<std::vector<processes::TaggedProcess>> noScan() {
    co_return std::vector<processes::TaggedProcess>();
  }

  BuildSettings apiSettings() const {
    BuildSettings settings;
    settings.authBaseUrl = host_.service.baseUrl();
    return settings;
  }

  caddy::WebFrontSettings webSettings() const {
    caddy::WebFrontSettings settings;
    settings.installDir = paths_.stateDir() / "caddy";
    settings.caddyVersion = testing::ReleaseFiles::caddyVersion();
    settings.releaseBase = mirror_.caddyReleaseBase();
    settings.developmentMode = true;
    settings.platform = host::Platform{"linux", "x64"};
    return settings;
  }

  struct Variable {
    Variable(const char* name, const fs::path& value) { ::setenv(name, value.c_str(), 1); }
  };

  testing::CaddyPortsLock lock_;
  testing::TempDir dir_;
  testing::ProcessSweep sweep_;
  Variable home_;
  asio::io_context loop_;
  testing::GitHost host_;
  testing::ReleaseMirror mirror_;
  testing::CaptureConsole console_;
  log::Logger logger_;
  StatePaths paths_;
  ApiClient api_;
  git::GitAccess git_;
  installer::Installer installer_;
  releases::ReleaseWorkspace workspace_;
  mise::Toolchain toolchain_;
  caddy::WebFront web_;
  deploy::Deployments deployments_;
  records::Project project_;
  int releases_ = 0;
};

Bench* bench = nullptr;

void switchRelease(benchmark::State& state) {
  const std::chrono::milliseconds settle(state.range(0));
  double visible = 0;
  double stopToLive = 0;
  for (auto _ : state) {
    const Bench::Switch measured = bench->switchOnce(settle);
    state.SetIterationTime(measured.stopToLive / 1000);
    stopToLive += measured.stopToLive;
    visible += measured.visibleOutage;
  }
  state.counters["settle_ms"] = static_cast<double>(settle.count());
  state.counters["stopToLive_ms"] = stopToLive / static_cast<double>(state.iterations());
  state.counters["clientOutage_ms"] = visible / static_cast<double>(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Bench instance;
  bench = &instance;
  // The first deploy installs mise and Caddy and starts them; it is not measured.
  instance.switchOnce(0ms);
  for (const int settle : {3000, 0}) {
    benchmark::RegisterBenchmark("switchRelease/settle", switchRelease)
        ->Arg(settle)
        ->Iterations(5)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
