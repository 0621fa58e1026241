/*
 * Runs the built agent as a whole product for benchmarks: git repositories with projects, a
 * development service that assigns them, and a home in which the daemon deploys them. The
 * constructor prepares the repositories, the service and a stripped copy of the agent, which all
 * last as long as the world. freshHome then packs and sets up a home, and startDaemon launches the
 * daemon in it; the methods that wait need both to have happened. They learn of progress from the
 * tailed daemon log, where a starting position separates new events from old ones, and from
 * requests sent through Caddy. One home exists at a time, as freshHome and the destructor both go
 * through endHome.
 */
#include "bench/product_world.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "agent/host/processes/process_scan.hpp"
#include "tests/support/debian_caddyfile.hpp"
#include "tests/support/proc_status.hpp"
#include "tests/support/random_id.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/sample_apps.hpp"
#include "tests/support/test_files.hpp"
#include "tests/support/through_caddy.hpp"

namespace cairnfield::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Heartbeats are awaited for at most this many pauses each (plus a margin): a slow beat is still a beat.
constexpr int kBeatWaitPauses = 3;

// A missing or non-integer setting counts as 60,000 ms, so a number written as a string is not
// used.
std::chrono::milliseconds heartbeatPause(const Json& bundle) {
  const auto member = bundle.find("HEARTBEAT_PAUSE_MS");
  return std::chrono::milliseconds(member != bundle.end() && member->is_number_integer() ? member->get<int>() : 60000);
}

}  // namespace

// Resolved from the running executable rather than the working directory, so the benchmark can be
// started from anywhere.
fs::path buildDirectory() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// Keeps error messages readable: 5,000 bytes of output become "..." and the last 4,000, where the
// cause of a failure usually stands.
std::string endOf(const std::string& output) {
  return output.size() > 4000 ? "..." + output.substr(output.size() - 4000) : output;
}

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The condition is tested before the deadline, so it is asked at least once even with a limit of
// zero. The limit is not exact: a wait can overrun it by one step and the time the condition
// itself takes.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit, std::chrono::microseconds step) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

ProductWorld::ProductWorld(ProductWorldOptions options) : options_(std::move(options)) {
  const fs::path build = buildDirectory();
  // Checked before any repository is made, so a partial build fails at once with the name of what
  // is absent.
  for (const char* program : {"cairnfield-agent", "cairnfield-pack", "cairnfield-devservice"}) {
    if (!fs::exists(build / program)) throw std::runtime_error(std::string(program) + " is not built");
  }
  if (!options_.files) throw std::runtime_error("the world's projects have no files");
  fs::create_directories(dir() / "tmp");

  Json declared = Json::array();
  for (int index = 0; index < options_.projects; ++index) {
    WorldProject project;
    project.id = testing::randomProjectId();
    // The servers come first: with 5 projects and 2 servers, the default names are server0,
    // server1, site2, site3 and site4.
    project.isStatic = index >= options_.servers;
    project.name =
        options_.name ? options_.name(index) : (project.isStatic ? "site" : "server") + std::to_string(index);
    repos_.create(project.repository());
    repos_.commit(project.repository(), "main", options_.files(project), "first");
    Json config = {{"branch", "main"},
                   {"buildScript", "node build.js"},
                   {"cwd", "."},
                   {"domains", {project.name + ".example.com"}},
                   {"enabled", true},
                   {"installScript", ""},
                   {"tools", "node path:/usr\n"},
                   {"isStatic", project.isStatic}};
    if (project.isStatic) {
      config["isSpa"] = true;
      config["outputDir"] = "dist";
    } else {
      config["port"] = testing::freePort();
      config["runScript"] = "node server.js";
    }
    // Runs after the defaults are in place, so it can replace any of them, and before the project
    // is written to the projects file or kept in projects_.
    if (options_.configure) options_.configure(project, config);
    declared.push_back({{"id", project.id},
                        {"name", project.name},
                        {"repository", repos_.path(project.repository()).string()},
                        {"config", config}});
    projects_.push_back(project);
    // killApplications recognises this world's processes by these ids.
    projectIds_.insert(project.id);
  }
  // Must be on disk before startService, which passes its path on the command line.
  testing::writeFile(dir() / "projects.json", Json{{"projects", declared}}.dump(2));
  startService();
  if (testing::runToEnd(
          {"/usr/bin/strip", "--strip-all", "-o", agent_.string(), (build / "cairnfield-agent").string()}) != 0) {
    throw std::runtime_error("stripping the agent failed");
  }
}

// An exception leaving a destructor would end the program, so a failed clean-up is only reported.
ProductWorld::~ProductWorld() {
  try {
    endHome();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ending the benchmark's home: %s\n", error.what());
  }
}

void ProductWorld::startService() {
  const fs::path build = buildDirectory();
  service_ = std::make_unique<testing::LaunchedProgram>(
      build / "cairnfield-devservice",
      std::vector<std::string>{"--listen", "127.0.0.1:0", "--state", (dir() / "service/state.json").string(),
                               "--projects", (dir() / "projects.json").string(), "--releases",
                               (build / "release-mirror").string(), "--approve-all", "--device-interval", "1"},
      std::map<std::string, std::string>{}, dir() / "service.log");
  // Also stops waiting when the service has exited, so a crash at start is reported at once and
  // not after 10 seconds. The empty serviceUrl_ tells the two outcomes apart.
  waitUntil(
      [&] {
        const std::string log = service_->output();
        const auto at = log.find("listening on http://");
        if (at == std::string::npos) return !service_->running();
        serviceUrl_ = log.substr(at + 13, log.find('\n', at) - at - 13);
        return true;
      },
      10s);
  if (serviceUrl_.empty())
    throw std::runtime_error("the development service did not start: " + endOf(service_->output()));
}

// Replaces the current home with a new one that has been set up but has no daemon yet. Settings
// are layered, later ones winning: the built bundle, the service's addresses, the world's options,
// then this call's argument.
void ProductWorld::freshHome(const Json& bundle) {
  endHome();
  const fs::path build = buildDirectory();
  // Packed as the product is, with settings that point at the service.
  Json settings = Json::parse(testing::readFile(build / "cairnfield-agent.bundle.json"));
  settings["AUTH_BASE_URL"] = serviceUrl_;
  settings["CADDY_RELEASE_BASE"] = serviceUrl_ + "/releases/caddy";
  settings["MISE_RELEASE_BASE"] = serviceUrl_ + "/releases/mise";
  settings["CAIRNFIELD_DEV_HTTP"] = "true";
  // A small disk floor: a benchmark on a small disk never waits for space.
  settings["MIN_FREE_DISK_MB"] = 1;
  for (const auto& [name, value] : options_.bundle.items()) settings[name] = value;
  for (const auto& [name, value] : bundle.items()) settings[name] = value;
  // Numbers the home and its setup and daemon logs, so a new home does not write over the logs of
  // the one before.
  ++homes_;
  // Level 0 stores the runtime uncompressed in the launcher, which spares compressing the agent
  // for each home.
  home_ =
      std::make_unique<testing::AgentHome>(dir(), testing::AgentHomeOptions{.agent = agent_,
                                                                            .packer = build / "cairnfield-pack",
                                                                            .packArguments = {"--runtime-level", "0"},
                                                                            .name = "home-" + std::to_string(homes_),
                                                                            .logLevel = options_.logLevel});
  home_->useBundle(settings);
  daemonLog_ = dir() / ("daemon-" + std::to_string(homes_) + ".log");
  testing::writeDebianCaddyfile(caddyDirectory());
  const auto setup = home_->start({"setup"}, "setup-" + std::to_string(homes_) + ".log");
  // The exit status is read only if setup ended within the five minutes; a timeout is reported as
  // a failure too.
  if (!waitUntil([&] { return !setup->running(); }, 300s) || setup->exitStatus() != 0) {
    throw std::runtime_error("setup failed: " + endOf(setup->output()));
  }
}

// The tail is opened and the clock read before the launch, so the first log lines are seen and the
// time of creating the process counts as part of the start.
Clock::time_point ProductWorld::startDaemon() {
  if (!home_) throw std::runtime_error("no home to start the daemon in");
  if (daemon_) throw std::runtime_error("the daemon runs already");
  log_ = std::make_unique<testing::LogTail>(daemonLog_);
  daemonStarted_ = Clock::now();
  daemon_ = home_->start({}, daemonLog_.filename().string());
  return daemonStarted_;
}

// Does nothing without a home, so it can be called repeatedly. The log is saved while its tail
// still exists, the processes are dealt with next, and the files go last because the processes use
// them. The slash added to the home's path keeps a longer name with the same beginning, such as
// home-10 for home-1, from matching.
void ProductWorld::endHome() {
  if (!home_) return;
  if (log_) {
    // An empty variable counts as unset.
    if (const char* keep = std::getenv("CAIRNFIELD_BENCH_LOG_DIR"); keep != nullptr && *keep != '\0') {
      fs::create_directories(keep);
      std::ofstream out(fs::path(keep) / (options_.label + "-home-" + std::to_string(homes_) + "-daemon.log"));
      for (const auto& line : log_->since(0)) {
        char offset[32];
        // Milliseconds since the daemon's start, right-aligned in ten columns: 1234.56 is written
        // as 1234.6 after four spaces.
        std::snprintf(offset, sizeof offset, "%10.1f ", millisecondsBetween(daemonStarted_, line.seen));
        out << offset << line.text << '\n';
      }
    }
  }
  daemon_.reset();
  log_.reset();
  // Caddy runs detached, naming its configuration under the home.
  testing::killAndWait(testing::processesNaming(home_->home().string() + "/"));
  killApplications();
  std::error_code ignored;
  fs::remove_all(home_->home(), ignored);
  home_.reset();
}

// Finds applications by the project id tagged on the process, wherever they run, and leaves alone
// those whose ids are not from this world.
void ProductWorld::killApplications() const {
  std::vector<pid_t> pids;
  for (const auto& row : processes::scanProcDirectory()) {
    for (const auto& id : row.projectIds) {
      if (projectIds_.contains(id)) pids.push_back(row.pid);
    }
  }
  testing::killAndWait(pids);
}

const testing::AgentHome& ProductWorld::agentHome() const {
  if (!home_) throw std::runtime_error("the world has no home");
  return *home_;
}

// A project that has answered once is dropped from the set and not asked again. The wait also ends
// when the daemon exits, and the names still in the set then turn that into an error.
void ProductWorld::awaitServing(std::chrono::seconds limit) {
  std::set<std::string> waiting;
  for (const auto& project : projects_) waiting.insert(project.name);
  const bool live = waitUntil(
      [&] {
        for (const auto& project : projects_) {
          if (waiting.contains(project.name) && serves(project, project.message())) waiting.erase(project.name);
        }
        return waiting.empty() || !daemon_->running();
      },
      limit, 200ms);
  if (!live || !waiting.empty()) throw std::runtime_error("the projects did not go live: " + endOf(daemon_->output()));
}

// A refused connection, an error or no answer within 3 seconds all mean "not yet", so callers can
// simply poll.
bool ProductWorld::serves(const WorldProject& project, const std::string& text) {
  try {
    const auto [status, body] = testing::runTask(loop_, testing::getThroughCaddy(project.devHost(), "/"), 3s);
    return status == 200 && body.find(text) != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

// Counts only beats logged after the call. With a pause of 1,000 ms, two beats are given 2 * 1,000
// * 3 ms plus 10 s, so 16 s.
void ProductWorld::awaitBeats(int count) {
  const std::size_t from = log_->size();
  const auto pause = heartbeatPause(options_.bundle);
  const bool beaten = waitUntil(
      [&] {
        int beats = 0;
        for (const auto& line : log_->since(from)) beats += line.text.find("heartbeat completed") != std::string::npos;
        return beats >= count;
      },
      count * pause * kBeatWaitPauses + 10s);
  if (!beaten) throw std::runtime_error("the daemon stopped beating: " + endOf(daemon_->output()));
}

// Raises the release number first, so the message belongs to the new release. Pass the world's own
// project, as project() returns it: on a copy the number would be lost, and awaitServing would go
// on looking for the old text.
std::string ProductWorld::commitRelease(WorldProject& project) {
  ++project.releases;
  const std::string message = project.message();
  return repos_.commit(project.repository(), "main", {{"message.txt", message}}, message);
}

// Take the log position before committing, or the fetch line may already lie behind it. The end of
// the build is searched for from this commit's fetch line on, so that an earlier build of the same
// project is not mistaken for it.
Clock::time_point ProductWorld::awaitServedAfterBuild(const WorldProject& project, const std::string& sha,
                                                      const std::string& message, std::size_t from) {
  const std::string fetchLine = "📦 fetching " + project.name + "@" + sha;
  const std::string buildEnd = "🛠 build completed for " + project.name;
  const bool built = waitUntil(
      [&] {
        const auto fetch = log().find(from, fetchLine);
        return fetch && log().find(*fetch, buildEnd);
      },
      300s, 200us);
  if (!built) throw std::runtime_error("no build of " + project.name + "@" + sha + ": " + endOf(daemon().output()));
  Clock::time_point served;
  const bool answered = waitUntil(
      [&] {
        // Noted before the request, so the result is when the first successful request was sent,
        // without its response time: asked at 100 ms and answered at 104 ms gives 100.
        const auto asked = Clock::now();
        if (!serves(project, message)) return false;
        served = asked;
        return true;
      },
      60s, 1ms);
  if (!answered) {
    throw std::runtime_error(project.name + "@" + sha + " was not served: " + endOf(daemon().output()));
  }
  return served;
}

// Waits until each deploy begun since the given position has ended, in success or failure, and
// returns how many there were. The counts are redone from the log on every check. The "@" after
// the name keeps site1 from matching site10.
int ProductWorld::settle(const WorldProject& project, std::size_t from) {
  int started = 0;
  const auto idle = [&] {
    started = 0;
    int ended = 0;
    for (const auto& line : log_->since(from)) {
      started += line.text.find("deploy for " + project.id) != std::string::npos;
      ended += line.text.find("✅ deployed " + project.name + "@") != std::string::npos ||
               line.text.find("deploy failed for project " + project.id) != std::string::npos;
    }
    return started == ended;
  };
  // Equal counts may only mean that the next deploy has not begun, and zero equals zero as well.
  // Two more heartbeats give the daemon the chance to start one; if it did, the wait begins again.
  do {
    if (!waitUntil(idle, 300s))
      throw std::runtime_error("a deploy of " + project.name + " did not end: " + endOf(daemon_->output()));
    awaitBeats(2);
  } while (!idle());
  return started;
}

// The process started by startDaemon is the launcher, and the agent runs as its child, so
// measurements of the agent need the child's pid.
pid_t ProductWorld::agentPid() const {
  if (!daemon_) throw std::runtime_error("the daemon is not running");
  const std::optional<pid_t> agent = testing::childOf(daemon_->pid());
  if (!agent) throw std::runtime_error("no agent process under the launcher");
  return *agent;
}

// Returns the stored project itself, so that changes made by commitRelease are seen by the other
// methods.
WorldProject& ProductWorld::project(const std::string& name) {
  for (auto& project : projects_) {
    if (project.name == name) return project;
  }
  throw std::runtime_error("no project " + name);
}

}  // namespace cairnfield::bench
