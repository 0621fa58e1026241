// The outage of a server project while a deploy switches it to a new release: from the moment
// its old process is gone to the end of the web front's reload (the "live at" line), with the
// deployer's 3000 ms settle time, side by side with the same switch at a settle time of 0 (the
// cost of stopping, starting and reloading alone). Each iteration also records how long clients
// going through Caddy actually got no answer from the application. Runs the real Git fixture,
// mise, Caddy on its fixed ports (under the tests' ports lock) and Node.js.

#include "agent/deploy/deployer.hpp"
#include "agent/host/processes/start_time.hpp"
#include "agent/http/http_client.hpp"
#include "bench/bench_main.hpp"
#include "tests/support/deploy_world.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <signal.h>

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

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// One agent home with a server project, as the deployer tests build it.
class Bench {
 public:
  Bench() : project_(world_.addServerProject("api")) {}

  ~Bench() {
    if (const auto record = world_.deployments.get(project_.id); record && record->process) {
      ::kill(-record->process->pid, SIGKILL);
    }
  }

  struct Switch {
    double stopToLive = 0;
    double visibleOutage = 0;
  };

  // Deploys a new commit with the given settle time and measures the switch.
  Switch switchOnce(std::chrono::milliseconds settle) {
    deploy::Deployer deployer(loop_.get_executor(), world_.paths, world_.logger, world_.deployments, world_.workspace,
                              world_.toolchain, world_.web, settle);
    const std::string message = "release " + std::to_string(++releases_);
    const std::string commit = world_.commit(project_, message);
    const auto previous = world_.deployments.get(project_.id);
    const std::size_t logged = world_.console.out().size();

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
      if (!live && world_.console.out().find("🌐 api live at", logged) != std::string::npos) live = now;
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
  testing::DeployWorld world_;
  asio::io_context& loop_ = world_.loop;
  records::Project project_;
  int releases_ = 0;
};

Bench* theBench = nullptr;

void switchRelease(benchmark::State& state) {
  const std::chrono::milliseconds settle(state.range(0));
  double visible = 0;
  double stopToLive = 0;
  for (auto _ : state) {
    const Bench::Switch measured = theBench->switchOnce(settle);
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
  if (!cairnfield::bench::initialize(argc, argv)) return 1;
  try {
    Bench instance;
    theBench = &instance;
    // The first deploy installs mise and Caddy and starts them; it is not measured.
    instance.switchOnce(0ms);
    for (const int settle : {3000, 0}) {
      benchmark::RegisterBenchmark("switchRelease/settle", switchRelease)
          ->Arg(settle)
          ->Iterations(5)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
    return cairnfield::bench::runBenchmarks();
  } catch (const std::exception& error) {
    return cairnfield::bench::setUpFailed(error);
  }
}
