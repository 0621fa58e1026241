// The whole agent with 10 projects (8 static sites, 2 Node.js servers) and with 200 (180 static sites, 20 small
// Node.js servers), each figure for both sizes side by side in one run:
//   firstPass/<n>                 from the daemon's start to every project live: its "🌐 <name> live at" line
//                                 (last_live_line_ms) and then its release served through Caddy (the time);
//                                 meanwhile a plain Node.js server that this benchmark started itself, an
//                                 application already serving beside the agent, is asked every 100 ms:
//                                 probe_median_ms, probe_p99_ms and probe_max_ms are its answer times during
//                                 the pass. With 200 projects the pass runs twice, each from a fresh home:
//                                 firstPass/200/buildLimit:1000 with the bundle's BUILD_LIMIT at 1000 (no bound
//                                 in practice), then firstPass/200 with the agent's default build bound, whose
//                                 daemon the later figures measure
//   idlePass/<n>                  everything live, nothing changing: the time is one reconcile pass as the
//                                 daemon logs it at debug level ("🔎 reconcile pass over ... after <t> ms"),
//                                 pass_max_ms the longest, over a window from the end of one pass to the end of
//                                 the 4th after it (the 3rd with 200 projects); beat_interval_ms is the time
//                                 between heartbeats in that window. The CPU time of the agent process itself
//                                 (utime+stime) and of its children (cutime+cstime: the Git runs above all) is
//                                 the window's delta divided by its passes, so the cost of the window's beats
//                                 (one per pass: their requests to the service) is included; also per project,
//                                 and the development service's own CPU time with its children (the code host's
//                                 side of the passes, on the same processors here)
//   newHead/<n>                   a commit to one static site's repository, from the first heartbeat after it
//                                 to the new content served through Caddy (deploys_per_commit: the deploys it
//                                 led to)
//   siteReload/<n>                the agent's own Caddy executable run as the daemon runs it against the live
//                                 configuration of n sites: `validate` (validate_ms) then `reload` (reload_ms)
//   idleMemory/<n>                the idle daemon's agent process a second after a pass: VmRSS, RssAnon and its
//                                 private memory (Private_Clean + Private_Dirty of smaps_rollup)
//   status/<n>                    `cairnfield status` through the launcher, in the daemon's home
// The world is the product as users run it (bench/product_world.hpp), with the daemon at LOG_LEVEL=debug and a
// beat every 30 s: a pass over 200 projects ends well before the next beat, as with the product's minute, and
// the idle daemon's figures (idlePass, siteReload, idleMemory, status) are taken in the quiet after a pass, by
// the daemon that made the first pass. Only one world exists at a time, as Caddy's ports are fixed: the
// 10-project world is taken down before the 200-project world is made. Servers listen on ports below the
// ephemeral range. A figure that cannot be measured fails the run. A first pass is given 2 minutes with 10
// projects and 15 with 200; one in which deploys failed (they back off for minutes) ends when every project is
// live or failed, and fails with what it saw; the figures after it then measure the projects that are live,
// which live_projects counts.
// CAIRNFIELD_BENCH_LOG_DIR=<dir> keeps each home's daemon log there, every line with the milliseconds from the
// daemon's start to the moment the benchmark saw it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/json.hpp"
#include "bench/bench_main.hpp"
#include "bench/product_world.hpp"
#include "tests/support/launched_program.hpp"
#include "tests/support/proc_status.hpp"
#include "tests/support/sample_apps.hpp"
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

// Long enough for a pass over 200 projects to end well before the next beat, as with the product's minute.
constexpr int kPauseMs = 30000;
// The idle passes measured with 10 projects, and with 200 (whose passes take longer).
constexpr int kIdlePasses = 4;
constexpr int kIdlePassesLarge = 3;
// How long a figure waits for the next pass to end: a beat, a slow pass and a margin.
constexpr std::chrono::seconds kPassWait{120};
const std::string kPassLine = "🔎 reconcile pass over";
const fs::path kNode = "/usr/bin/node";

// ---- the probe: an application already serving beside the agent --------------------------------------------

// A plain Node.js HTTP server, asked every 100 ms on a thread of its own while a pass runs.
class Probe {
 public:
  struct Answers {
    double medianMs = 0, p99Ms = 0, maxMs = 0;
    int asked = 0, failed = 0;
  };

  explicit Probe(const fs::path& dir)
      : port_(testing::freePort()),
        server_(kNode,
                {"-e", "require('http').createServer((q, s) => s.end('probe ok')).listen(" + std::to_string(port_) +
                           ", '127.0.0.1')"},
                {}, dir / "probe.log") {
    if (!waitUntil([&] { return ask().has_value(); }, 10s, 20ms)) {
      throw std::runtime_error("the probe server does not answer: " + server_.output());
    }
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe() { stop(); }

  void start() {
    stop();
    times_.clear();
    failed_ = 0;
    stop_ = false;
    thread_ = std::thread([this] {
      auto next = Clock::now();
      while (!stop_) {
        const auto answer = ask();
        {
          std::lock_guard lock(mutex_);
          if (answer) {
            times_.push_back(*answer);
          } else {
            ++failed_;
          }
        }
        next += 100ms;
        std::this_thread::sleep_until(next);
      }
    });
  }

  Answers stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    Answers answers;
    answers.failed = failed_;
    answers.asked = static_cast<int>(times_.size()) + failed_;
    if (times_.empty()) return answers;
    std::vector<double> sorted = times_;
    std::sort(sorted.begin(), sorted.end());
    const auto at = [&](double quantile) {
      const auto index = static_cast<std::size_t>(std::ceil(quantile * static_cast<double>(sorted.size()))) - 1;
      return sorted[std::min(index, sorted.size() - 1)];
    };
    answers.medianMs = at(0.5);
    answers.p99Ms = at(0.99);
    answers.maxMs = sorted.back();
    return answers;
  }

 private:
  // One GET of a fresh connection to its end; its time in milliseconds, nothing when it failed or took 5 s.
  std::optional<double> ask() const {
    const auto started = Clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (ok) {
      const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    }
    char buffer[4096];
    for (ssize_t count; ok && (count = ::recv(fd, buffer, sizeof buffer, 0)) != 0;) {
      if (count < 0)
        ok = false;
      else
        reply.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    if (!ok || !reply.starts_with("HTTP/1.1 200") || reply.find("probe ok") == std::string::npos) return std::nullopt;
    return millisecondsBetween(started, Clock::now());
  }

  int port_;
  testing::LaunchedProgram server_;
  std::thread thread_;
  std::atomic<bool> stop_{true};
  mutable std::mutex mutex_;
  std::vector<double> times_;
  int failed_ = 0;
};

// ---- the worlds -------------------------------------------------------------------------------------------

struct ScaleWorld {
  int count = 0;
  // The first `servers` projects are servers: "server0"..., then "site<servers>"... are static sites.
  int servers = 0;
  std::unique_ptr<ProductWorld> world;
  std::unique_ptr<Probe> probe;
  // Whether the last first pass came to an end: every project live, or its deploy failed and backs off. The
  // other figures measure a settled world and name how many of its projects are live.
  bool settled = false;
  std::set<std::string> liveNames;
  // When the last pass was seen to end (see quietWorld).
  Clock::time_point lastPassEnd{};
};

// A free loopback port below the system's range of ephemeral ports, as a user would choose one: with hundreds
// of connections going out at once (Git, Caddy's upstreams) a port from that range may be taken by one of them
// by the time the application starts.
int serverPort() {
  static int next = 20000;
  for (; next < 32768; ++next) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(next));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return next++;
  }
  throw std::runtime_error("no free port from 20000 to 32767");
}

std::unique_ptr<ScaleWorld> current;
std::map<int, std::string> worldFailures;

std::unique_ptr<ScaleWorld> makeWorld(int count) {
  auto scale = std::make_unique<ScaleWorld>();
  scale->count = count;
  scale->servers = count <= 10 ? 2 : count / 10;
  bench::ProductWorldOptions options;
  options.projects = count;
  options.servers = scale->servers;
  // A static site's build writes its message into dist/index.html; a server serves what its build wrote.
  options.files = [](const WorldProject& project) { return testing::sampleAppFiles(project.message()); };
  options.configure = [](const WorldProject& project, Json& config) {
    if (!project.isStatic) config["port"] = serverPort();
  };
  options.bundle = {{"HEARTBEAT_PAUSE_MS", kPauseMs}};
  options.logLevel = "debug";
  options.label = "scale" + std::to_string(count);
  std::fprintf(stderr, "making the world of %d projects (repositories, service, launcher)\n", count);
  const auto started = Clock::now();
  scale->world = std::make_unique<ProductWorld>(std::move(options));
  scale->probe = std::make_unique<Probe>(scale->world->dir());
  std::fprintf(stderr, "the world of %d projects was made in %.1f s\n", count,
               millisecondsBetween(started, Clock::now()) / 1000);
  return scale;
}

// The world of `count` projects, made on first use after the previous world has ended; nothing when it cannot
// be made (the benchmark is skipped with the reason).
ScaleWorld* scaleWorld(benchmark::State& state, int count) {
  if (!current || current->count != count) {
    current.reset();
    if (!worldFailures.contains(count)) {
      try {
        current = makeWorld(count);
      } catch (const std::exception& error) {
        worldFailures[count] = error.what();
      }
    }
  }
  if (const auto failure = worldFailures.find(count); failure != worldFailures.end()) {
    state.SkipWithError(failure->second.c_str());
    return nullptr;
  }
  return current.get();
}

// The world of `count` projects once its first pass has settled; nothing (and skipped) otherwise. The benchmark
// reports how many projects are live (all of them unless the first pass failed, which fails the run).
ScaleWorld* settledWorld(benchmark::State& state, int count) {
  ScaleWorld* scale = scaleWorld(state, count);
  if (scale != nullptr && !scale->settled) {
    state.SkipWithError("the first pass did not settle");
    return nullptr;
  }
  if (scale != nullptr) state.counters["live_projects"] = static_cast<double>(scale->liveNames.size());
  return scale;
}

template <class Body>
void guarded(benchmark::State& state, Body body) {
  try {
    body();
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// The text between `before` and `after` in `line`, when both are there.
std::optional<std::string> between(const std::string& line, const std::string& before, const std::string& after) {
  const auto from = line.find(before);
  if (from == std::string::npos) return std::nullopt;
  const auto start = from + before.size();
  const auto end = line.find(after, start);
  if (end == std::string::npos) return std::nullopt;
  return line.substr(start, end - start);
}

// The moment the daemon log showed the `count`-th line holding `text` after its line `from`; each may take up to
// `each` (and ten seconds more in all).
Clock::time_point linesAfter(ProductWorld& world, std::size_t from, const std::string& text, int count,
                             std::chrono::milliseconds each) {
  std::optional<Clock::time_point> seen;
  const bool found = waitUntil(
      [&] {
        int lines = 0;
        for (const auto& line : world.log().since(from)) {
          if (line.text.find(text) != std::string::npos && ++lines == count) {
            seen = line.seen;
            return true;
          }
        }
        return false;
      },
      count * each + 10s, 1ms);
  if (!found) throw std::runtime_error("no " + std::to_string(count) + " lines \"" + text + "\" came");
  return *seen;
}

// The settled world at a moment when a pass has just ended: the idle daemon's figures are taken in the quiet
// between passes.
ScaleWorld* quietWorld(benchmark::State& state, int count) {
  ScaleWorld* scale = settledWorld(state, count);
  if (scale == nullptr) return nullptr;
  try {
    // Within the first third of the pause after a pass, or else after the next pass.
    if (Clock::now() - scale->lastPassEnd > std::chrono::milliseconds(kPauseMs / 3)) {
      scale->lastPassEnd = linesAfter(*scale->world, scale->world->log().size(), kPassLine, 1, kPassWait);
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return nullptr;
  }
  return scale;
}

// ---- firstPass ----------------------------------------------------------------------------------------------

void firstPass(benchmark::State& state, int count, Json bundle) {
  ScaleWorld* scale = scaleWorld(state, count);
  if (scale == nullptr) return;
  ProductWorld& world = *scale->world;
  double lastLiveMs = 0;
  Probe::Answers answers;
  guarded(state, [&] {
    for (auto _ : state) {
      scale->settled = false;
      scale->liveNames.clear();
      world.freshHome(bundle);
      scale->probe->start();
      const auto started = world.startDaemon();
      std::map<std::string, WorldProject*> byName, byId;
      for (auto& project : world.projects()) {
        byName[project.name] = &project;
        byId[project.id] = &project;
      }
      std::vector<WorldProject*> unconfirmed;
      // A project whose deploy failed backs off for minutes: the pass has come to its end when every project
      // is live or failed.
      std::set<std::string> live, failed;
      std::string firstFailure;
      int failures = 0;
      std::size_t served = 0, scanned = 0;
      Clock::time_point lastLive = started, lastServed = started;
      auto report = started + 15s;
      const auto limit = count > 10 ? 900s : 120s;
      const auto elapsed = [&] { return millisecondsBetween(started, Clock::now()) / 1000; };
      while (served < world.projects().size()) {
        if (live.size() + failed.size() == world.projects().size() && unconfirmed.empty()) {
          answers = scale->probe->stop();
          scale->settled = true;
          scale->liveNames = live;
          char summary[256];
          std::snprintf(summary, sizeof summary,
                        "the first pass ended after %.0f s with %zu of %d projects live, %d deploy(s) failed; the "
                        "probe answered in %.0f ms at p99, %.0f ms at most; first failure: ",
                        elapsed(), live.size(), count, failures, answers.p99Ms, answers.maxMs);
          throw std::runtime_error(summary + firstFailure);
        }
        if (Clock::now() - started > limit || !world.daemon().running()) {
          throw std::runtime_error("the first pass brought " + std::to_string(live.size()) + " of " +
                                   std::to_string(count) + " projects live in " + std::to_string(int(elapsed())) +
                                   " s" + (world.daemon().running() ? "" : "; the daemon ended") +
                                   (firstFailure.empty() ? "" : "; first failure: " + firstFailure));
        }
        const auto lines = world.log().since(scanned);
        scanned += lines.size();
        for (const auto& line : lines) {
          if (const auto failure = line.text.find("deploy failed for project "); failure != std::string::npos) {
            ++failures;
            const auto id = between(line.text.substr(failure), "deploy failed for project ", " ");
            if (id && byId.contains(*id) && !live.contains(byId.at(*id)->name)) failed.insert(byId.at(*id)->name);
            if (firstFailure.empty()) firstFailure = line.text.substr(failure, 300);
            continue;
          }
          const auto name = between(line.text, "🌐 ", " live at");
          if (!name || !byName.contains(*name) || !live.insert(*name).second) continue;
          failed.erase(*name);
          lastLive = line.seen;
          unconfirmed.push_back(byName.at(*name));
        }
        // Each project is asked once its line is there, and again only if it did not serve yet.
        std::erase_if(unconfirmed, [&](WorldProject* project) {
          if (!world.serves(*project, project->message())) return false;
          ++served;
          lastServed = Clock::now();
          return true;
        });
        if (Clock::now() >= report) {
          std::fprintf(stderr, "first pass (%d projects): %zu/%d live, %zu served, %zu failed after %.0f s\n", count,
                       live.size(), count, served, failed.size(), elapsed());
          report += 15s;
        }
        std::this_thread::sleep_for(50ms);
      }
      answers = scale->probe->stop();
      lastLiveMs = millisecondsBetween(started, lastLive);
      state.SetIterationTime(millisecondsBetween(started, lastServed) / 1000);
      std::fprintf(stderr, "first pass (%d projects): all served after %.1f s\n", count,
                   millisecondsBetween(started, lastServed) / 1000);
      scale->settled = true;
      scale->liveNames = live;
    }
  });
  scale->probe->stop();
  if (state.error_occurred()) return;
  state.counters["last_live_line_ms"] = lastLiveMs;
  state.counters["ms_per_project"] = lastLiveMs / count;
  state.counters["probe_median_ms"] = answers.medianMs;
  state.counters["probe_p99_ms"] = answers.p99Ms;
  state.counters["probe_max_ms"] = answers.maxMs;
  state.counters["probe_failed"] = answers.failed;
  if (answers.asked == answers.failed) state.SkipWithError("the probe server never answered during the pass");
}

// ---- idlePass -----------------------------------------------------------------------------------------------

struct CpuTimes {
  double selfMs = 0, childrenMs = 0;
};

// The process's own CPU time and that of its children that it waited for, from /proc/<pid>/stat.
CpuTimes cpuTimesOf(pid_t pid) {
  const std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) throw std::runtime_error("the agent process is gone");
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> values;
  for (std::string field; fields >> field;) values.push_back(field);
  // From the state (field 3) on: utime, stime, cutime and cstime are fields 14 to 17.
  if (values.size() < 15) throw std::runtime_error("unexpected /proc stat: " + stat);
  const double tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {(std::stod(values[11]) + std::stod(values[12])) * tick,
          (std::stod(values[13]) + std::stod(values[14])) * tick};
}

void idlePass(benchmark::State& state, int count) {
  ScaleWorld* scale = quietWorld(state, count);
  if (scale == nullptr) return;
  ProductWorld& world = *scale->world;
  // The window runs from the end of one pass to the end of the K-th after it.
  const int windowPasses = count > 10 ? kIdlePassesLarge : kIdlePasses;
  CpuTimes perPass, servicePerPass;
  double windowMs = 0;
  int beats = 0;
  std::vector<double> passes;
  guarded(state, [&] {
    const pid_t agent = world.agentPid();
    const pid_t service = world.servicePid();
    for (auto _ : state) {
      // A window in which a deploy ran is no idle one; a few windows are tried.
      for (int attempt = 0;; ++attempt) {
        const auto first = linesAfter(world, world.log().size(), kPassLine, 1, kPassWait);
        const std::size_t from = world.log().size();
        const CpuTimes before = cpuTimesOf(agent);
        const CpuTimes serviceBefore = cpuTimesOf(service);
        const auto last = linesAfter(world, from, kPassLine, windowPasses, kPassWait);
        const CpuTimes after = cpuTimesOf(agent);
        const CpuTimes serviceAfter = cpuTimesOf(service);
        const auto lines = world.log().since(from);
        const bool deployed = std::any_of(lines.begin(), lines.end(), [](const testing::LogTail::Line& line) {
          return line.text.find("📦 fetching") != std::string::npos;
        });
        if (deployed) {
          if (attempt == 2) throw std::runtime_error("deploys kept running in every idle window");
          continue;
        }
        passes.clear();
        beats = 0;
        for (const auto& line : lines) {
          if (line.seen > last) break;
          beats += line.text.find("heartbeat completed") != std::string::npos;
          if (line.text.find(kPassLine) == std::string::npos) continue;
          if (const auto ms = between(line.text, "handed over after ", " ms")) passes.push_back(std::stod(*ms));
        }
        windowMs = millisecondsBetween(first, last);
        scale->lastPassEnd = last;
        const auto per = [&](const CpuTimes& from, const CpuTimes& to) {
          return CpuTimes{(to.selfMs - from.selfMs) / windowPasses, (to.childrenMs - from.childrenMs) / windowPasses};
        };
        perPass = per(before, after);
        servicePerPass = per(serviceBefore, serviceAfter);
        break;
      }
      double passMs = windowMs / windowPasses;
      if (!passes.empty()) {
        passMs = 0;
        for (const double pass : passes) passMs += pass;
        passMs /= static_cast<double>(passes.size());
      }
      state.SetIterationTime(passMs / 1000);
    }
  });
  if (state.error_occurred()) return;
  if (!passes.empty()) state.counters["pass_max_ms"] = *std::max_element(passes.begin(), passes.end());
  state.counters["passes"] = windowPasses;
  state.counters["beat_interval_ms"] = beats > 0 ? windowMs / beats : 0;
  state.counters["agent_cpu_ms_per_pass"] = perPass.selfMs;
  state.counters["children_cpu_ms_per_pass"] = perPass.childrenMs;
  state.counters["agent_cpu_ms_per_pass_per_project"] = perPass.selfMs / count;
  state.counters["children_cpu_ms_per_pass_per_project"] = perPass.childrenMs / count;
  state.counters["service_cpu_ms_per_pass"] = servicePerPass.selfMs + servicePerPass.childrenMs;
}

// ---- newHead ------------------------------------------------------------------------------------------------

void newHead(benchmark::State& state, int count) {
  ScaleWorld* scale = settledWorld(state, count);
  if (scale == nullptr) return;
  ProductWorld& world = *scale->world;
  // The first static site that is live.
  const auto site = std::find_if(world.projects().begin(), world.projects().end(), [&](const WorldProject& each) {
    return each.isStatic && scale->liveNames.contains(each.name);
  });
  if (site == world.projects().end()) return state.SkipWithError("no static site is live");
  WorldProject& project = *site;
  int deploys = 0;
  guarded(state, [&] {
    for (auto _ : state) {
      const std::size_t from = world.log().size();
      const std::string sha = world.commitRelease(project);
      const auto committed = Clock::now();
      const std::string message = project.message();
      const Clock::time_point served = world.awaitServedAfterBuild(project, sha, message, from);
      // From the first beat after the commit; from the commit itself when a pass already under way saw it.
      Clock::time_point beat = committed;
      for (const auto& line : world.log().since(from)) {
        if (line.seen < committed || line.text.find("heartbeat completed") == std::string::npos) continue;
        if (line.seen < served) beat = line.seen;
        break;
      }
      state.SetIterationTime(millisecondsBetween(beat, served) / 1000);
      deploys += world.settle(project, from);
    }
  });
  if (state.error_occurred()) return;
  state.counters["deploys_per_commit"] = static_cast<double>(deploys) / static_cast<double>(state.iterations());
}

// ---- siteReload ---------------------------------------------------------------------------------------------

void siteReload(benchmark::State& state, int count) {
  ScaleWorld* scale = quietWorld(state, count);
  if (scale == nullptr) return;
  ProductWorld& world = *scale->world;
  double validateMs = 0, reloadMs = 0;
  int sites = 0;
  guarded(state, [&] {
    const fs::path caddyDir = world.caddyDirectory();
    const fs::path caddy = caddyDir / "caddy";
    const fs::path caddyfile = caddyDir / "Caddyfile.dev";
    if (!fs::exists(caddy) || !fs::exists(caddyfile))
      throw std::runtime_error("no caddy or Caddyfile.dev in " + caddyDir.string());
    for (const auto& entry : fs::directory_iterator(caddyDir / "sites")) sites += entry.path().extension() == ".caddy";
    const auto run = [&](const char* command) {
      const auto started = Clock::now();
      const int status =
          testing::runToEnd({caddy.string(), command, "--config", caddyfile.string(), "--adapter", "caddyfile"},
                            world.environment(), world.dir() / "site-reload.log");
      if (status != 0) {
        throw std::runtime_error(std::string("caddy ") + command + " ended with " + std::to_string(status) + ": " +
                                 endOf(testing::readFile(world.dir() / "site-reload.log")));
      }
      return millisecondsBetween(started, Clock::now());
    };
    for (auto _ : state) {
      const double validate = run("validate");
      const double reload = run("reload");
      validateMs += validate;
      reloadMs += reload;
      state.SetIterationTime((validate + reload) / 1000);
    }
    // What the reloads took in still serves.
    WorldProject& project = world.project(*scale->liveNames.rbegin());
    if (!world.serves(project, project.message()))
      throw std::runtime_error(project.name + " is not served after the reloads");
  });
  if (state.error_occurred()) return;
  const double iterations = static_cast<double>(state.iterations());
  state.counters["validate_ms"] = validateMs / iterations;
  state.counters["reload_ms"] = reloadMs / iterations;
  state.counters["sites"] = sites;
  if (sites != static_cast<int>(scale->liveNames.size())) {
    state.SkipWithError(("the configuration holds " + std::to_string(sites) + " sites").c_str());
  }
}

// ---- idleMemory ---------------------------------------------------------------------------------------------

// Private_Clean + Private_Dirty of the process in kB.
double privateKiB(pid_t pid) {
  const auto rollup = testing::procMemoryRollup(pid);
  if (!rollup.contains("Private_Clean") || !rollup.contains("Private_Dirty")) {
    throw std::runtime_error("no private memory in smaps_rollup of " + std::to_string(pid));
  }
  return rollup.at("Private_Clean") + rollup.at("Private_Dirty");
}

void idleMemory(benchmark::State& state, int count) {
  ScaleWorld* scale = quietWorld(state, count);
  if (scale == nullptr) return;
  ProductWorld& world = *scale->world;
  guarded(state, [&] {
    for (auto _ : state) {
      // A moment after the pass, when it has given back what it freed.
      std::this_thread::sleep_for(1s);
    }
    const pid_t agent = world.agentPid();
    const auto status = testing::procStatus(agent);
    if (!status.contains("VmRSS") || !status.contains("RssAnon"))
      throw std::runtime_error("no memory figures for the agent");
    state.counters["rss_MiB"] = status.at("VmRSS") / 1024;
    state.counters["anon_MiB"] = status.at("RssAnon") / 1024;
    state.counters["private_MiB"] = privateKiB(agent) / 1024;
  });
}

// ---- status -------------------------------------------------------------------------------------------------

void status(benchmark::State& state, int count) {
  ScaleWorld* scale = quietWorld(state, count);
  if (scale == nullptr) return;
  ProductWorld& world = *scale->world;
  guarded(state, [&] {
    const fs::path output = world.dir() / "status.log";
    for (auto _ : state) {
      const auto started = Clock::now();
      const int code = testing::runToEnd({world.launcher().string(), "status"}, world.environment(), output);
      state.SetIterationTime(millisecondsBetween(started, Clock::now()) / 1000);
      if (code != 0)
        throw std::runtime_error("status ended with " + std::to_string(code) + ": " + endOf(testing::readFile(output)));
    }
  });
}

void registerFor(int count) {
  const std::string n = std::to_string(count);
  const auto named = [&](const std::string& figure) { return figure + "/" + n; };
  if (count > 10) {
    benchmark::RegisterBenchmark((named("firstPass") + "/buildLimit:1000").c_str(), firstPass, count,
                                 Json{{"BUILD_LIMIT", 1000}})
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark(named("firstPass").c_str(), firstPass, count, Json::object())
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(named("newHead").c_str(), newHead, count)
      ->Iterations(2)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  // The idle daemon's figures.
  benchmark::RegisterBenchmark(named("idlePass").c_str(), idlePass, count)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(named("siteReload").c_str(), siteReload, count)
      ->Iterations(5)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(named("idleMemory").c_str(), idleMemory, count)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(named("status").c_str(), status, count)
      ->Iterations(10)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  // The 10-project world's figures first; its world ends before the 200-project world is made.
  registerFor(10);
  registerFor(200);
  if (!cairnfield::bench::initialize(argc, argv)) return 1;
  const int status = cairnfield::bench::runBenchmarks();
  current.reset();
  return status;
}
