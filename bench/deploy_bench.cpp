// What clients see of a server project while a deploy changes it. A client asks through Caddy every
// 10 ms (each request on its own, without waiting for the one before) from the start of the deploy
// until the release that should answer does, and every answer is kept: its status, its body and how
// long it took.
//
// - switchRelease/settle/<ms>: a deploy that switches to a good release, with the deployer's
//   3000 ms settle time beside a settle time of 0. Failed answers (target 0), the longest wait of a
//   request against the new application's own start-up (process start to listening, which it
//   reports itself; target: at most 100 ms more), and the time from the end of the build to the
//   new release's first answer.
// - failedRelease/<how>: a release that exits 100 ms after its start without listening, and one
//   that never listens (start limit 3000 ms); the deployer gives the port back to the previous
//   release. Failed answers (target 0), the longest stretch without an answer, and the time from
//   the failure's discovery to the previous release's first answer against that application's own
//   start-up (target: at most 100 ms more).
//
// - drainSwitch/drainLimit/<ms>: a switch away from a graceful application (it stops accepting at
//   SIGTERM, finishes what it has in flight and exits) while a request of 15 s is under way in it,
//   with the deployer's 30000 ms drain limit (the new release starts once the port is free)
//   beside 0 (the switch waits for the previous application's exit, as a worker's does). Failed
//   answers, the long request included (target 0), and the longest wait of a request against the
//   new application's own start-up (target: at most 100 ms more).
//
// Runs the real Git fixture, mise, Caddy on its fixed ports (under the tests' ports lock) and Node.js.

#include "agent/base/json.hpp"
#include "agent/deploy/deployer.hpp"
#include "agent/host/processes/start_time.hpp"
#include "agent/http/http_client.hpp"
#include "bench/bench_main.hpp"
#include "tests/support/deploy_world.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/test_files.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace cairnfield;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kHost = "api-example-com.localhost";
constexpr auto kProbeInterval = 10ms;
// Longer than Caddy's wait for a port that does not accept, so that a request ends with Caddy's own answer.
constexpr auto kProbeTimeout = 10000ms;
constexpr auto kNeverListensStartLimit = 3000ms;

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The sample application, which also answers /startup with its own start-up: the milliseconds from its
// process's start to its listen callback.
constexpr const char* kGoodServerJs = R"(const http = require('http');
const fs = require('fs');
const body = fs.readFileSync('built.txt', 'utf8');
let startup = -1;
http.createServer((req, res) => {
  res.end(req.url === '/startup' ? startup.toFixed(1) : body);
}).listen(Number(process.env.PORT), '127.0.0.1', () => { startup = performance.now(); });
)";

// The sample application as a server should take SIGTERM: it stops accepting (closes its listener and
// keeps no connection open for another request), finishes the requests in flight (/slow answers after 15 s, noting its
// start in slow-started) and exits.
constexpr const char* kGracefulServerJs = R"(const http = require('http');
const fs = require('fs');
const body = fs.readFileSync('built.txt', 'utf8');
let startup = -1;
let closing = false;
// Once closing, no connection is kept for another request either.
const end = (res, text) => {
  if (closing) res.setHeader('Connection', 'close');
  res.end(text);
};
const server = http.createServer((req, res) => {
  if (req.url !== '/slow') return end(res, req.url === '/startup' ? startup.toFixed(1) : body);
  fs.writeFileSync('slow-started', '');
  setTimeout(() => end(res, body), 15000);
});
server.listen(Number(process.env.PORT), '127.0.0.1', () => { startup = performance.now(); });
process.on('SIGTERM', () => {
  closing = true;
  server.close(() => process.exit(0));
});
)";
constexpr auto kSlowRequestTimeout = 60000ms;

// An application that ends 100 ms after its start without listening, after writing the moment it ends
// (milliseconds since the epoch) to `exitFile`.
std::string exitingServerJs(const fs::path& exitFile) {
  return "setTimeout(() => {\n"
         "  require('fs').writeFileSync(" +
         Json(exitFile.string()).dump() +
         ", String(performance.timeOrigin + performance.now()));\n"
         "  process.exit(1);\n"
         "}, 100);\n";
}

// An application that runs without ever listening.
constexpr const char* kSilentServerJs = "setInterval(() => {}, 1000);\n";

// One request of the client.
struct Sample {
  Clock::time_point sent;
  Clock::time_point done;
  // 0 for a transport error.
  int status = 0;
  std::string body;
  bool finished = false;
  bool answered() const { return status == 200; }
  double waitMs() const { return millisecondsBetween(sent, done); }
};

// What the client and the agent's log showed during one deploy.
struct Watched {
  std::vector<std::shared_ptr<Sample>> samples;
  // The first answer that `isTarget` accepts.
  std::function<bool(const Sample&)> isTarget;
  std::optional<Clock::time_point> firstTarget;
  std::optional<Clock::time_point> buildDone;
  // The "🚀 launching" lines: the new release's start, then the previous release's start again.
  std::vector<Clock::time_point> launches;
  std::optional<Clock::time_point> live;
  std::optional<Clock::time_point> back;
  std::optional<Clock::time_point> stopped;
  std::exception_ptr failure;

  std::size_t failedAnswers() const {
    return static_cast<std::size_t>(
        std::count_if(samples.begin(), samples.end(), [](const auto& sample) { return !sample->answered(); }));
  }

  double longestWaitMs() const {
    double longest = 0;
    for (const auto& sample : samples) longest = std::max(longest, sample->waitMs());
    return longest;
  }

  // The longest time between two answers in a row, as they arrived.
  double longestGapMs() const {
    std::vector<Clock::time_point> answers;
    for (const auto& sample : samples) {
      if (sample->answered()) answers.push_back(sample->done);
    }
    std::sort(answers.begin(), answers.end());
    double longest = 0;
    for (std::size_t i = 1; i < answers.size(); ++i) {
      longest = std::max(longest, millisecondsBetween(answers[i - 1], answers[i]));
    }
    return longest;
  }
};

// The first moment at or after `from` that `text` appears in `log`; moves `from` past it.
bool sawLine(const std::string& log, std::size_t& from, const std::string& text) {
  const std::size_t at = log.find(text, from);
  if (at == std::string::npos) return false;
  from = at + text.size();
  return true;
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

  // A switch to a good release, as clients saw it.
  struct Switch {
    std::size_t requests = 0;
    std::size_t failed = 0;
    double longestWait = 0;
    double newStartup = 0;
    double buildToNewAnswer = 0;
    double stopToLive = 0;
    // The long request under way in the previous application, for a drain switch.
    bool slowAnswered = false;
  };

  // A release that cannot go live and the previous one back in its place, as clients saw it.
  struct Failure {
    std::size_t requests = 0;
    std::size_t failed = 0;
    double longestWait = 0;
    double unanswered = 0;
    double previousStartup = 0;
    double foundToAnswer = 0;
    double relaunchToAnswer = 0;
    double backLineToAnswer = 0;
  };

  enum class Breakage { exitsAt100ms, neverListens };

  // Deploys the first release, unmeasured: it installs mise and Caddy and starts them.
  void start() { deployGood(); }

  // Deploys a new good release with the given settle time and measures the switch.
  Switch switchOnce(std::chrono::milliseconds settle) {
    requireLive();
    deploy::Deployer deployer(loop_.get_executor(), world_.paths, world_.logger, world_.deployments, world_.workspace,
                              world_.toolchain, world_.web, world_.confinement, world_.services.logWriter, settle);
    const std::string message = nextMessage();
    const std::string commit = world_.commitServer(project_, message, kGoodServerJs);
    Watched watched;
    watched.isTarget = [&](const Sample& sample) { return sample.answered() && sample.body == message; };
    watch(deployer, commit, watched);
    if (watched.failure) std::rethrow_exception(watched.failure);
    if (!watched.firstTarget) throw std::runtime_error("the new release never answered through Caddy");
    if (!watched.buildDone) throw std::runtime_error("no \"build completed\" line in the log");
    live_ = message;

    Switch result;
    result.requests = watched.samples.size();
    result.failed = watched.failedAnswers();
    result.longestWait = watched.longestWaitMs();
    result.newStartup = startupOfLive();
    result.buildToNewAnswer = millisecondsBetween(*watched.buildDone, *watched.firstTarget);
    if (watched.stopped && watched.live) result.stopToLive = millisecondsBetween(*watched.stopped, *watched.live);
    return result;
  }

  // Deploys a new graceful release with the given drain limit while a request of 15 s is under way
  // in the graceful release before it, and measures the switch.
  Switch drainOnce(std::chrono::milliseconds drainLimit) {
    deployGood(kGracefulServerJs);
    if (!world_.serves(kHost, live_)) throw std::runtime_error("a graceful release does not answer through Caddy");
    const fs::path slowStarted = fs::path(world_.deployments.get(project_.id)->releaseDir) / "slow-started";
    auto slow = std::make_shared<Sample>();
    slow->sent = Clock::now();
    asio::co_spawn(loop_, askSlow(slow), asio::detached);
    if (!world_.runUntil([&] { return fs::exists(slowStarted); }, 10s)) {
      throw std::runtime_error("the long request did not reach the application");
    }

    deploy::Deployer deployer(loop_.get_executor(), world_.paths, world_.logger, world_.deployments, world_.workspace,
                              world_.toolchain, world_.web, world_.confinement, world_.services.logWriter, 0ms,
                              deploy::kStartLimit, deploy::defaultBuildLimit(), deploy::kDefaultMinFreeDiskMb,
                              drainLimit);
    const std::string message = nextMessage();
    const std::string commit = world_.commitServer(project_, message, kGracefulServerJs);
    Watched watched;
    watched.isTarget = [&](const Sample& sample) { return sample.answered() && sample.body == message; };
    watch(deployer, commit, watched);
    if (watched.failure) std::rethrow_exception(watched.failure);
    if (!watched.firstTarget) throw std::runtime_error("the new release never answered through Caddy");
    live_ = message;
    if (!world_.runUntil([&] { return slow->finished; }, kSlowRequestTimeout + 5s)) {
      throw std::runtime_error("the long request never ended");
    }

    Switch result;
    result.requests = watched.samples.size() + 1;
    result.slowAnswered = slow->answered();
    result.failed = watched.failedAnswers() + (result.slowAnswered ? 0 : 1);
    result.longestWait = watched.longestWaitMs();
    result.newStartup = startupOfLive();
    return result;
  }

  // Deploys a release that cannot go live (settle time and start limit as given) and measures how the
  // previous release comes back.
  Failure failOnce(Breakage breakage, std::chrono::milliseconds settle, std::chrono::milliseconds startLimit) {
    requireLive();
    const auto previous = world_.deployments.get(project_.id);
    deploy::Deployer deployer(loop_.get_executor(), world_.paths, world_.logger, world_.deployments, world_.workspace,
                              world_.toolchain, world_.web, world_.confinement, world_.services.logWriter, settle,
                              startLimit);
    const fs::path exitFile = world_.dir / "exited-at";
    fs::remove(exitFile);
    const std::string server = breakage == Breakage::exitsAt100ms ? exitingServerJs(exitFile) : kSilentServerJs;
    const std::string commit = world_.commitServer(project_, nextMessage(), server);
    Watched watched;
    // Once the previous release has been launched again, every answer with its text comes from it.
    watched.isTarget = [&](const Sample& sample) {
      return sample.answered() && sample.body == live_ && watched.launches.size() >= 2 &&
             sample.done > watched.launches[1];
    };
    watch(deployer, commit, watched);
    if (!watched.failure) throw std::runtime_error("the broken release went live");
    const std::string why = testing::messageOf(watched.failure);
    const std::string expected = breakage == Breakage::exitsAt100ms ? "exited during startup" : "did not listen";
    if (why.find(expected) == std::string::npos) throw std::runtime_error("the deploy failed otherwise: " + why);
    const auto record = world_.deployments.get(project_.id);
    if (!record || record->commitSha != previous->commitSha || !record->process ||
        !processes::isAlive(*record->process)) {
      throw std::runtime_error("the previous release is not back and running after the failure");
    }
    if (!watched.back) throw std::runtime_error("no \"back on its previous commit\" line in the log");
    if (!watched.firstTarget) throw std::runtime_error("the previous release never answered again");
    if (watched.launches.size() < 2) throw std::runtime_error("the previous release was not launched again");

    // When the deployer could know that the release failed: its exit, or the end of its start limit.
    Clock::time_point found = watched.launches[0] + startLimit;
    if (breakage == Breakage::exitsAt100ms) {
      const double exitedAt = std::stod(testing::readFile(exitFile));
      const auto wallNow = std::chrono::system_clock::now();
      const auto steadyNow = Clock::now();
      const double sinceExit = std::chrono::duration<double, std::milli>(wallNow.time_since_epoch()).count() - exitedAt;
      found =
          steadyNow - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(sinceExit));
    }

    Failure result;
    result.requests = watched.samples.size();
    result.failed = watched.failedAnswers();
    result.longestWait = watched.longestWaitMs();
    result.unanswered = std::max(result.longestWait, watched.longestGapMs());
    result.previousStartup = startupOfLive();
    result.foundToAnswer = millisecondsBetween(found, *watched.firstTarget);
    result.relaunchToAnswer = millisecondsBetween(watched.launches[1], *watched.firstTarget);
    result.backLineToAnswer = millisecondsBetween(*watched.back, *watched.firstTarget);
    return result;
  }

 private:
  std::string nextMessage() { return "release " + std::to_string(++releases_); }

  // Deploys a new good release (the sample application, or `server`) with a settle time of 0,
  // unmeasured.
  void deployGood(const char* server = kGoodServerJs) {
    deploy::Deployer deployer(loop_.get_executor(), world_.paths, world_.logger, world_.deployments, world_.workspace,
                              world_.toolchain, world_.web, world_.confinement, world_.services.logWriter, 0ms);
    const std::string message = nextMessage();
    world_.run(deployer.deploy(project_, world_.commitServer(project_, message, server)));
    live_ = message;
  }

  // Asks Caddy for `path` of the project's host and fills `sample` with the answer (status 0 when
  // there was none).
  static asio::awaitable<void> fetch(std::shared_ptr<Sample> sample, std::string path,
                                     std::chrono::milliseconds headTimeout) {
    try {
      http::Request request;
      request.url = "http://127.0.0.1:8080" + path;
      request.headers = {{"Host", kHost}};
      request.headTimeout = headTimeout;
      http::Response response = co_await http::send(std::move(request));
      sample->body = co_await response.text();
      sample->status = response.status();
    } catch (const std::exception&) {
      sample->status = 0;
    }
    sample->done = Clock::now();
    sample->finished = true;
  }

  // The long request of a drain switch.
  asio::awaitable<void> askSlow(std::shared_ptr<Sample> sample) {
    co_await fetch(sample, "/slow", kSlowRequestTimeout);
  }

  // Every measurement starts from a good release that runs and answers; one is deployed when it does not.
  void requireLive() {
    const auto record = world_.deployments.get(project_.id);
    if (record && record->process && processes::isAlive(*record->process) && world_.answers(kHost, live_)) return;
    deployGood();
    if (!world_.serves(kHost, live_)) throw std::runtime_error("a good release does not answer through Caddy");
  }

  // The start-up that the live application reports, in milliseconds.
  double startupOfLive() {
    const auto [status, body] = world_.get(kHost, "/startup");
    if (status != 200) throw std::runtime_error("/startup answered " + std::to_string(status) + ": " + body);
    const double startup = std::stod(body);
    if (startup < 0) throw std::runtime_error("the application has not reported its start-up");
    return startup;
  }

  asio::awaitable<void> ask(std::shared_ptr<Sample> sample, Watched& watched) {
    co_await fetch(sample, "/", kProbeTimeout);
    if (!watched.firstTarget && watched.isTarget(*sample)) watched.firstTarget = sample->done;
  }

  // Runs the deploy while the client asks, until the deploy has ended and the target has answered (or
  // 10 s more have passed), then lets every request still under way finish.
  void watch(deploy::Deployer& deployer, const std::string& commit, Watched& watched) {
    const auto previous = world_.deployments.get(project_.id);
    std::size_t outFrom = world_.console.out().size();
    std::size_t errFrom = world_.console.err().size();
    std::size_t liveFrom = outFrom;
    auto done = asio::co_spawn(loop_, deployer.deploy(project_, commit), asio::use_future);
    auto nextProbe = Clock::now();
    std::optional<Clock::time_point> finished;
    for (;;) {
      if (loop_.stopped()) loop_.restart();
      loop_.run_one_for(1ms);
      const auto now = Clock::now();
      const std::string& out = world_.console.out();
      if (!watched.buildDone && sawLine(out, outFrom, "🛠 build completed for api")) watched.buildDone = now;
      while (watched.buildDone && sawLine(out, outFrom, "🚀 launching")) watched.launches.push_back(now);
      if (!watched.live && sawLine(out, liveFrom, "🌐 api live at")) watched.live = now;
      if (!watched.back && sawLine(world_.console.err(), errFrom, "⏪ api is back on its previous commit")) {
        watched.back = now;
      }
      if (!watched.stopped && previous && previous->process && !processes::isAlive(*previous->process)) {
        watched.stopped = now;
      }
      if (!finished && done.wait_for(0s) == std::future_status::ready) finished = now;
      if (finished && (watched.firstTarget || millisecondsBetween(*finished, now) > 10000)) break;
      if (now >= nextProbe) {
        auto sample = std::make_shared<Sample>();
        sample->sent = now;
        watched.samples.push_back(sample);
        asio::co_spawn(loop_, ask(sample, watched), asio::detached);
        nextProbe = std::max(nextProbe + kProbeInterval, now);
      }
    }
    // The requests under way refer to `watched`: they end within their own time limit.
    auto underWay = [&] {
      return std::any_of(watched.samples.begin(), watched.samples.end(),
                         [](const auto& sample) { return !sample->finished; });
    };
    while (underWay()) {
      if (loop_.stopped()) loop_.restart();
      loop_.run_one_for(1ms);
    }
    try {
      done.get();
    } catch (...) {
      watched.failure = std::current_exception();
    }
  }

  testing::DeployWorld world_;
  asio::io_context& loop_ = world_.loop;
  records::Project project_;
  int releases_ = 0;
  // The text that the live release answers with.
  std::string live_;
};

Bench* theBench = nullptr;

void switchRelease(benchmark::State& state) {
  const std::chrono::milliseconds settle(state.range(0));
  double requests = 0, failed = 0, longestWait = 0, startup = 0, waitOverStartup = -1e9, buildToAnswer = 0,
         stopToLive = 0;
  for (auto _ : state) {
    Bench::Switch measured;
    try {
      measured = theBench->switchOnce(settle);
    } catch (...) {
      state.SkipWithError(testing::messageOf(std::current_exception()).c_str());
      break;
    }
    state.SetIterationTime(measured.buildToNewAnswer / 1000);
    requests += static_cast<double>(measured.requests);
    failed += static_cast<double>(measured.failed);
    longestWait = std::max(longestWait, measured.longestWait);
    startup += measured.newStartup;
    waitOverStartup = std::max(waitOverStartup, measured.longestWait - measured.newStartup);
    buildToAnswer += measured.buildToNewAnswer;
    stopToLive += measured.stopToLive;
  }
  const auto n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["settle_ms"] = static_cast<double>(settle.count());
  state.counters["requests"] = requests / n;
  state.counters["failed"] = failed;
  state.counters["longestWait_ms"] = longestWait;
  state.counters["newStartup_ms"] = startup / n;
  state.counters["waitOverStartup_ms"] = waitOverStartup;
  state.counters["buildToNewAnswer_ms"] = buildToAnswer / n;
  state.counters["stopToLive_ms"] = stopToLive / n;
}

void drainSwitch(benchmark::State& state) {
  const std::chrono::milliseconds drainLimit(state.range(0));
  double requests = 0, failed = 0, slowAnswered = 0, longestWait = 0, startup = 0, waitOverStartup = -1e9;
  for (auto _ : state) {
    Bench::Switch measured;
    try {
      measured = theBench->drainOnce(drainLimit);
    } catch (...) {
      state.SkipWithError(testing::messageOf(std::current_exception()).c_str());
      break;
    }
    state.SetIterationTime(measured.longestWait / 1000);
    requests += static_cast<double>(measured.requests);
    failed += static_cast<double>(measured.failed);
    slowAnswered += measured.slowAnswered ? 1 : 0;
    longestWait = std::max(longestWait, measured.longestWait);
    startup += measured.newStartup;
    waitOverStartup = std::max(waitOverStartup, measured.longestWait - measured.newStartup);
  }
  const auto n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["drainLimit_ms"] = static_cast<double>(drainLimit.count());
  state.counters["requests"] = requests / n;
  state.counters["failed"] = failed;
  state.counters["longAnswered"] = slowAnswered;
  state.counters["longestWait_ms"] = longestWait;
  state.counters["newStartup_ms"] = startup / n;
  state.counters["waitOverStartup_ms"] = waitOverStartup;
}

void failedRelease(benchmark::State& state, Bench::Breakage breakage, std::chrono::milliseconds startLimit) {
  constexpr auto settle = deploy::kSettleTime;
  double requests = 0, failed = 0, longestWait = 0, unanswered = 0, startup = 0, foundToAnswer = 0,
         answerOverStartup = -1e9, relaunchToAnswer = 0, backLineToAnswer = 0;
  for (auto _ : state) {
    Bench::Failure measured;
    try {
      measured = theBench->failOnce(breakage, settle, startLimit);
    } catch (...) {
      state.SkipWithError(testing::messageOf(std::current_exception()).c_str());
      break;
    }
    state.SetIterationTime(measured.foundToAnswer / 1000);
    requests += static_cast<double>(measured.requests);
    failed += static_cast<double>(measured.failed);
    longestWait = std::max(longestWait, measured.longestWait);
    unanswered = std::max(unanswered, measured.unanswered);
    startup += measured.previousStartup;
    foundToAnswer += measured.foundToAnswer;
    answerOverStartup = std::max(answerOverStartup, measured.foundToAnswer - measured.previousStartup);
    relaunchToAnswer += measured.relaunchToAnswer;
    backLineToAnswer += measured.backLineToAnswer;
  }
  const auto n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["settle_ms"] = static_cast<double>(settle.count());
  state.counters["requests"] = requests / n;
  state.counters["failed"] = failed;
  state.counters["longestWait_ms"] = longestWait;
  state.counters["unanswered_ms"] = unanswered;
  state.counters["prevStartup_ms"] = startup / n;
  state.counters["foundToAnswer_ms"] = foundToAnswer / n;
  state.counters["answerOverStartup_ms"] = answerOverStartup;
  state.counters["relaunchToAnswer_ms"] = relaunchToAnswer / n;
  state.counters["backLineToAnswer_ms"] = backLineToAnswer / n;
}

}  // namespace

int main(int argc, char** argv) {
  if (!cairnfield::bench::initialize(argc, argv)) return 1;
  try {
    Bench instance;
    theBench = &instance;
    instance.start();
    for (const int settle : {3000, 0}) {
      benchmark::RegisterBenchmark("switchRelease/settle", switchRelease)
          ->Arg(settle)
          ->Iterations(5)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
    for (const auto drainLimit : {cairnfield::deploy::kDrainLimit.count(), std::int64_t{0}}) {
      benchmark::RegisterBenchmark("drainSwitch/drainLimit", drainSwitch)
          ->Arg(drainLimit)
          ->Iterations(3)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("failedRelease/exitsAt100ms", failedRelease, Bench::Breakage::exitsAt100ms,
                                 cairnfield::deploy::kStartLimit)
        ->Iterations(4)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("failedRelease/neverListens", failedRelease, Bench::Breakage::neverListens,
                                 kNeverListensStartLimit)
        ->Iterations(4)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    return cairnfield::bench::runBenchmarks();
  } catch (const std::exception& error) {
    return cairnfield::bench::setUpFailed(error);
  }
}
