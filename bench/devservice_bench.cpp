// The development service under many agents beating at once, on loopback: 1,000 registered machines each
// post one heartbeat through the agent's HTTP client, every one on a connection of its own and all started
// together; the replies per second (1,000 over the time to the last reply) and the slowest reply, beside one
// machine beating alone, the floor. The service (DevService behind its HttpServer, assigning 10 projects)
// runs on a thread of its own, the clients on the benchmark's.

#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/http/http_client.hpp"
#include "bench/bench_main.hpp"
#include "devservice/dev_service.hpp"
#include "devservice/http_server.hpp"
#include "tests/support/capture_console.hpp"
#include "tests/support/git_repos.hpp"
#include "tests/support/random_id.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

namespace {

using namespace cairnfield;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Also the number of tokens the service hands out. A heartbeat takes the token at its own index,
// so a benchmark argument above this would read past the end of the list.
constexpr int kMachines = 1000;
constexpr int kProjects = 10;

// A projects file entry as the demo declares its projects: static sites and, every fifth, a server.
Json projectEntry(int index, const std::string& repository) {
  const std::string name = "project" + std::to_string(index);
  Json config = {{"branch", "main"},
                 {"buildScript", "node build.js"},
                 {"cwd", "."},
                 {"domains", {name + ".example.com"}},
                 {"enabled", true},
                 {"installScript", "npm ci"},
                 {"tools", "node path:/usr\n"}};
  // With ten projects this picks indexes 4 and 9, which get ports 3004 and 3009; the other eight
  // are static.
  if (index % 5 == 4) {
    config["isStatic"] = false;
    config["port"] = 3000 + index;
    config["runScript"] = "node server.js";
  } else {
    config["isSpa"] = true;
    config["isStatic"] = true;
    config["outputDir"] = "dist";
  }
  return {{"id", testing::randomProjectId()}, {"name", name}, {"repository", repository}, {"config", config}};
}

// The service with its machines registered, serving on a thread of its own from construction on.
class Service {
 public:
  Service() : repos_(dir_ / "repos") {
    Json projects = Json::array();
    for (int index = 0; index < kProjects; ++index) {
      const std::string name = "project" + std::to_string(index) + ".git";
      repos_.create(name);
      repos_.commit(name, "main", {{"package.json", "{}"}}, "first");
      projects.push_back(projectEntry(index, repos_.path(name).string()));
    }
    testing::writeFile(dir_ / "projects.json", Json{{"projects", projects}}.dump());

    // Made before the service because publicUrl below needs the port, and port 0 leaves that
    // choice to the kernel until the socket is bound. The handler reads service_ when a request
    // arrives, so the pointer may still be null here.
    server_ = std::make_unique<devservice::HttpServer>(
        loop_.get_executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
        [this](devservice::Request request) { return service_->handle(std::move(request)); });
    devservice::DevServiceSettings settings;
    settings.stateFile = dir_ / "state" / "state.json";
    settings.projectsFile = dir_ / "projects.json";
    settings.scratchDir = dir_ / "state" / "scratch";
    settings.publicUrl = url("");
    settings.approveAll = true;
    service_ = std::make_unique<devservice::DevService>(loop_.get_executor(), settings, console_.logger("devservice"));

    // Sign-in and registrations go straight to the service: they are not measured.
    const Json code = call("/api/auth/device/code", {{"client_id", "cairnfield-cli"}});
    // This exchange is asked for once, without polling, so it relies on approveAll having approved
    // the device code. Any status but 200 makes call() throw and ends the set-up.
    const Json session =
        call("/api/auth/device/token", {{"client_id", "cairnfield-cli"},
                                        {"device_code", code.at("device_code")},
                                        {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}});
    const std::string bearer = session.at("access_token").get<std::string>();
    for (int machine = 0; machine < kMachines; ++machine) {
      const Json registered =
          call("/api/cli/register", {{"arch", "x64"}, {"name", "machine-" + std::to_string(machine)}, {"os", "linux"}},
               bearer);
      tokens_.push_back(registered.at("token").get<std::string>());
    }
    // Started last: until here call() drives the loop on the constructing thread, and from here on
    // the loop belongs to the new thread. It also means that an exception earlier in the
    // constructor finds no running thread to join.
    thread_ = std::thread([this] { loop_.run(); });
  }

  // The pending accept would keep run() going after the work guard is gone, so the loop is stopped
  // outright. The join comes before any member is destroyed, because the thread still uses the
  // loop, the server and the service.
  ~Service() {
    work_.reset();
    loop_.stop();
    thread_.join();
  }

  // Valid only once server_ exists, since the port is read from the bound socket.
  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(server_->endpoint().port()) + target;
  }
  const std::vector<std::string>& tokens() const { return tokens_; }

 private:
  // Hands a request to the service without a socket and runs the loop until the reply is there,
  // for at most 10 seconds. An empty bearer sends no Authorization header. Use it only before
  // thread_ starts.
  Json call(const std::string& target, const Json& body, const std::string& bearer = "") {
    devservice::Request request;
    request.method = "POST";
    request.target = target;
    request.body = body.dump();
    request.remoteAddress = "127.0.0.1";
    request.headers = {{"Content-Type", "application/json"}};
    if (!bearer.empty()) request.headers.emplace_back("Authorization", "Bearer " + bearer);
    const devservice::Response response = testing::runTask(loop_, service_->handle(std::move(request)), 10s);
    if (response.status != 200) throw std::runtime_error(target + " answered " + response.body);
    return Json::parse(response.body);
  }

  testing::TempDir dir_;
  testing::GitRepos repos_;
  // Declared ahead of the guard, console, service and server, which all refer to it: members are
  // destroyed in reverse order, so the loop outlives them.
  asio::io_context loop_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(loop_);
  testing::CaptureConsole console_{loop_};
  std::unique_ptr<devservice::DevService> service_;
  std::unique_ptr<devservice::HttpServer> server_;
  std::vector<std::string> tokens_;
  std::thread thread_;
};

// Benchmark functions receive only their state, so the service reaches them through this pointer.
// main owns the object and sets the pointer before running anything.
Service* service = nullptr;

struct Beat {
  double milliseconds = 0;
  bool answered = false;
};

// The url and token are taken by value because the coroutine runs after the spawning expression
// has ended and needs copies in its own frame. The result is a reference, so its vector must stay
// in place until the client loop has finished.
asio::awaitable<void> beat(std::string url, std::string token, Clock::time_point start, Beat& result) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  request.body = R"({"arch":"x64","os":"linux"})";
  request.headTimeout = 60s;
  try {
    http::Response response = co_await http::send(std::move(request));
    const std::string body = co_await response.text();
    // The status alone is not enough: the body must also hold a project list to count as a
    // heartbeat reply.
    result.answered = response.status() == 200 && body.find("\"projects\"") != std::string::npos;
  } catch (const std::exception&) {
    // Caught here so that the time below is recorded for a failed beat too; it then counts towards
    // the slowest.
    result.answered = false;
  }
  // Measured from the start shared by the whole batch, so time spent waiting behind other beats is
  // included.
  result.milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Each iteration: `machines` heartbeats started at once; its time is that of the last reply.
void heartbeats(benchmark::State& state) {
  const auto machines = static_cast<std::size_t>(state.range(0));
  const std::string url = service->url("/api/cli/heartbeat");
  double slowest = 0;
  double seconds = 0;
  std::size_t failed = 0;
  for (auto _ : state) {
    asio::io_context clients;
    std::vector<Beat> beats(machines);
    const auto start = Clock::now();
    // Spawning only queues the coroutines, as nothing runs this loop yet. They begin together in
    // run(), and the cost of queueing them falls inside the measured time.
    for (std::size_t machine = 0; machine < machines; ++machine) {
      asio::co_spawn(clients, beat(url, service->tokens()[machine], start, beats[machine]), asio::detached);
    }
    // Returns when no beat has work left, so the results can be read without locking.
    clients.run();
    double last = 0;
    for (const Beat& each : beats) {
      last = std::max(last, each.milliseconds);
      if (!each.answered) ++failed;
    }
    // The benchmark library expects seconds: a last reply at 250 ms is reported as 0.25.
    state.SetIterationTime(last / 1000);
    seconds += last / 1000;
    slowest = std::max(slowest, last);
  }
  // Failed beats are taken out of the count but their time stays in the divisor. Ten iterations of
  // 1,000 with 3 failures make 9,997 replies; over 2 seconds in total that is 4,998.5 per second.
  const auto replies = static_cast<double>(machines * state.iterations() - failed);
  state.counters["replies_per_s"] = replies / seconds;
  state.counters["slowest_ms"] = slowest;
  state.counters["failed"] = static_cast<double>(failed);
}

}  // namespace

int main(int argc, char** argv) {
  if (!cairnfield::bench::initialize(argc, argv)) return 1;
  // Both ends of 1,000 connections live in this process.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // A process may raise its soft limit as far as the hard one without privileges. Each connection
  // takes two descriptors here, so one batch needs about 2,000.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  // Declared outside the try block so that the service lives until main returns, after the
  // benchmarks have run.
  std::unique_ptr<Service> instance;
  try {
    instance = std::make_unique<Service>();
  } catch (const std::exception& error) {
    return cairnfield::bench::setUpFailed(error);
  }
  service = instance.get();
  // A single beat is short, so it is repeated 200 times against 10 for the full batch. Both use
  // manual time, which is the value heartbeats sets for each iteration.
  benchmark::RegisterBenchmark("heartbeats/alone", heartbeats)
      ->Arg(1)
      ->Iterations(200)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("heartbeats/atOnce", heartbeats)
      ->Arg(kMachines)
      ->Iterations(10)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  return cairnfield::bench::runBenchmarks();
}
