// Restart cycles: the daemon, with three live Node.js server applications, is killed with SIGKILL and
// started again, cycle after cycle, at random points of its work. Between cycles new commits go to a
// random subset of the projects (sometimes none), so that kills land in the middle of deploys (fetch,
// tools, install, build, switch); some kills hit the agent alone (its commands die with it), others its
// launcher's whole process group, and some daemons are killed again during their own start-up.
//
// What must hold: the tagged-process scan never shows two applications of one project at once; once a
// restarted daemon has settled, every project is live at its head commit (its record, its running
// application and its answer through Caddy agree), deployments.json is whole and valid, every tagged
// process belongs to its project's recorded application, no build step outlives the agent, and an
// application that was live at its head when the daemon was killed was reclaimed: the same process,
// never started again.
//
//   cairnfield-restart-cycles [--cycles N] [--seed S]
//
// However the run ends (a failure, an error, Ctrl-C, SIGTERM or SIGHUP), it takes down the daemon, Caddy and
// the applications it started; a closed standard output does not end it.
//
// The world is the product as users run it, on loopback: the launcher packed with a bundle that points
// at a scripted deployment service with its Git host and at the release mirror, `setup` from an empty
// home, then the daemon. A whole agent stops every tagged process of the machine that it does not
// track, so the run holds the Caddy ports lock as a whole agent does.

#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/base/json.hpp"
#include "agent/host/processes/kill_trees.hpp"
#include "agent/host/processes/process_scan.hpp"
#include "agent/host/processes/start_time.hpp"
#include "agent/records/deployment_record.hpp"
#include "agent/state/state_paths.hpp"
#include "tests/reliability/tool_run.hpp"
#include "tests/support/agent_home.hpp"
#include "tests/support/caddy_ports_lock.hpp"
#include "tests/support/debian_caddyfile.hpp"
#include "tests/support/git_host.hpp"
#include "tests/support/proc_status.hpp"
#include "tests/support/process_sweep.hpp"
#include "tests/support/random_id.hpp"
#include "tests/support/release_mirror.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/sample_apps.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_archives.hpp"
#include "tests/support/test_files.hpp"
#include "tests/support/through_caddy.hpp"

namespace {

using namespace cairnfield;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a restarted daemon may take to put every project live at its head.
constexpr auto kSettleLimit = 180s;
// How often the tagged processes are scanned for two applications of one project.
constexpr auto kScanEvery = 50ms;
// The longest wait after a push (or in a cycle without one) before the kill, and after a start before a
// kill during start-up: a deploy takes some five to fifteen seconds, three of them the new application's
// settle.
constexpr int kMostKillDelayMs = 8000;
constexpr int kMostStartUpDelayMs = 2500;

double secondsSince(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

std::string fixed(double value, int digits = 1) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(digits) << value;
  return text.str();
}

// The end of a text, for messages.
std::string endOf(const std::string& text, std::size_t size = 3000) {
  return text.size() > size ? "..." + text.substr(text.size() - size) : text;
}

// The command line of a process, arguments joined with blanks; empty once it has ended.
std::string commandLineOf(int pid) {
  std::string text;
  try {
    text = testing::readFile("/proc/" + std::to_string(pid) + "/cmdline");
  } catch (const std::exception&) {
    return {};
  }
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

struct AppProject {
  records::Project project;
  std::string repository;  // "acme/<name>.git"
  int release = 0;
  std::string head;     // the commit at the head of its branch
  std::string message;  // what the head serves

  const std::string& id() const { return project.id; }
  const std::string& name() const { return project.name; }
  std::string devHost() const { return project.name + "-example-com.localhost"; }
};

// The lines of the daemon's log that mark where a project's action stands, each with the name of the
// phase it begins; an empty name ends the action.
std::vector<std::pair<std::string, std::string>> phaseMarkers(const AppProject& app) {
  return {
      {"⚙️ deploy for " + app.id(), "prepare"},
      {"📦 fetching " + app.name() + "@", "fetch"},
      {"🧰 setting up tools for " + app.name(), "tools"},
      {"📦 installing dependencies for " + app.name(), "install"},
      {"🛠 building " + app.name(), "build"},
      {"🛠 build completed for " + app.name(), "switch"},
      {"🌐 " + app.name() + " live at", "prune"},
      {"✅ deployed " + app.name() + "@", ""},
      {"🚨 deploy failed for project " + app.id(), ""},
      {"⚙️ restart for " + app.id(), "restart"},
      {"🚨 restart failed for project " + app.id(), ""},
  };
}

// Where a project stands in a stretch of the daemon's log: the phase of the last of its marker lines;
// empty once its action has ended or when none began.
std::string phaseIn(const std::string& log, const AppProject& app) {
  const auto markers = phaseMarkers(app);
  std::string phase;
  std::size_t at = 0;
  for (std::size_t end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string_view line(log.data() + at, end - at);
    for (const auto& [marker, name] : markers) {
      if (line.find(marker) != std::string_view::npos) phase = name;
    }
  }
  return phase;
}

bool isDeployPhase(const std::string& phase) { return !phase.empty() && phase != "restart"; }

// What the run counts: the kills and what they hit, the reclaims, the times and every violation.
struct Tally {
  long cycles = 0;
  long kills = 0;
  long killsMidDeploy = 0;
  std::map<std::string, long> phasesHit;
  long reclaims = 0;
  long duplicates = 0;
  long orphans = 0;
  long strays = 0;
  long notReclaimed = 0;
  long needlessActions = 0;
  double liveSum = 0;
  double mostLive = 0;
  double settleSum = 0;
  std::vector<std::string> faults;

  long violations() const { return duplicates + orphans + strays + notReclaimed + needlessActions; }
  void fault(const std::string& text) {
    std::cout << "  VIOLATION: " << text << std::endl;
    if (faults.size() < 20) faults.push_back(text);
  }
};

// A cycle's state that must survive a restart: the applications live at their head when a daemon was
// killed, by project id.
using KeptApps = std::map<std::string, records::ProcessHandle>;

class World {
 public:
  World() {
    host.service.setDeviceCodeTiming(900, 0);
    host.service.approve();
    agentHome.useBundle(testing::withQuickBeats(
        testing::testBundle(host.service.baseUrl(), mirror.caddyReleaseBase(), mirror.miseReleaseBase())));
    const auto setup = agentHome.start({"setup"}, "setup.log");
    if (!pump([&] { return !setup->running(); }, 300s) || setup->exitStatus() != 0) {
      throw std::runtime_error("setup failed: " + endOf(setup->output()));
    }
    testing::writeDebianCaddyfile(paths.stateDir() / "caddy");

    // The dependency every release installs: a one-file package, packed as `npm pack` lays it out.
    const std::string greet = testing::gzipped(
        testing::tarArchive({{"package/package.json", R"({"name":"greet","version":"1.0.0","main":"index.js"})"},
                             {"package/index.js", "module.exports = (name) => `hello ${name}`;\n"}}));
    for (const std::string name : {"alpha", "bravo", "charlie"}) {
      AppProject app;
      app.project = host.addProject("acme", name);
      app.project.id = testing::randomProjectId();
      app.project.config = testing::sampleServerConfig(app.project.config, name + ".example.com", testing::freePort());
      app.project.config.installScript = "npm install --offline --no-audit --no-fund";
      app.repository = "acme/" + name + ".git";
      host.repos.commit(app.repository, "main",
                        {{"package.json", Json{{"name", name},
                                               {"version", "1.0.0"},
                                               {"private", true},
                                               {"dependencies", {{"greet", "file:vendor/greet-1.0.0.tgz"}}}}
                                              .dump(2)},
                         {"vendor/greet-1.0.0.tgz", greet}},
                        "package");
      apps.push_back(std::move(app));
    }
    for (auto& app : apps) push(app);
    Json list = Json::array();
    for (const auto& app : apps) list.push_back(app.project.toJson());
    host.service.setProjects(list);
  }

  World(const World&) = delete;
  World& operator=(const World&) = delete;

  ~World() {
    daemon.reset();
    for (const auto& row : processes::scanProcDirectory()) {
      for (const auto& app : apps) {
        for (const auto& id : row.projectIds) {
          if (id == app.id()) ::kill(row.pid, SIGKILL);
        }
      }
    }
  }

  // Commits the project's next release; it becomes the head the project must end live at.
  void push(AppProject& app) {
    ++app.release;
    app.message = app.name() + " release " + std::to_string(app.release);
    app.head = host.repos.commit(app.repository, "main", testing::sampleAppFiles(app.message), app.message);
  }

  // Runs the fixtures' loop, scanning for duplicate applications as it goes, until `done` holds or
  // `limit` passes, asking again after each step or, with `askEvery`, after that long; true when
  // `done` holds.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit,
            std::chrono::milliseconds askEvery = std::chrono::milliseconds(0)) {
    return testing::runUntil(
        loop,
        [&] {
          // Every wait of the run passes here: a stop signal unwinds it to the world's teardown.
          reliability::throwIfStopped();
          if (Clock::now() - lastScan_ >= kScanEvery) {
            lastScan_ = Clock::now();
            scanForDuplicates();
          }
          return done();
        },
        limit, askEvery);
  }

  void pumpFor(std::chrono::milliseconds span) {
    const auto until = Clock::now() + span;
    pump([&] { return Clock::now() >= until; }, span + 1s);
  }

  // The application roots of each project: its tagged processes whose parent is not one of them.
  std::map<std::string, std::vector<int>> applicationRoots() const {
    const auto rows = processes::scanProcDirectory();
    std::map<std::string, std::vector<int>> roots;
    for (const auto& app : apps) {
      roots[app.id()] = processes::selectRoots(rows, static_cast<int>(::getpid()), processes::carriesProject(app.id()));
    }
    return roots;
  }

  void scanForDuplicates() {
    for (const auto& [id, roots] : applicationRoots()) {
      if (roots.size() < 2) continue;
      std::string text = "two applications of project " + nameOf(id) + " at once:";
      for (const int pid : roots) text += " [" + std::to_string(pid) + "] " + commandLineOf(pid);
      // One occurrence is counted once, however many scans see it.
      if (seenDuplicates_.insert(roots).second) {
        ++tally.duplicates;
        tally.fault(text);
      }
    }
  }

  std::string nameOf(const std::string& id) const {
    for (const auto& app : apps) {
      if (app.id() == id) return app.name();
    }
    return id;
  }

  void startDaemon() {
    daemon.reset();
    ++daemons_;
    daemonLog = dir / ("daemon-" + std::to_string(daemons_) + ".log");
    daemon = agentHome.start({}, daemonLog.filename().string());
    startedAt = Clock::now();
  }

  // Kills the agent alone (its commands die with it, the launcher then ends) or the launcher's whole
  // process group (also while the launcher has not started the agent yet), and waits until both have
  // ended; returns which: "agent" or "group".
  std::string killDaemon(bool wholeGroup) {
    const std::optional<pid_t> agent = testing::childOf(daemon->pid());
    wholeGroup = wholeGroup || !agent;
    if (wholeGroup) {
      daemon->signal(SIGKILL, /*group=*/true);
    } else {
      ::kill(*agent, SIGKILL);
    }
    const bool ended = pump([&] { return !daemon->running() && !(agent && processes::readStartTime(*agent)); }, 30s);
    if (!ended) throw std::runtime_error("the killed daemon did not end");
    return wholeGroup ? "group" : "agent";
  }

  // The records in deployments.json, which must be one whole, valid value once it exists.
  records::DeploymentMap records() const {
    const fs::path file = paths.stateDir() / "deployments.json";
    if (!fs::exists(file)) return {};
    const std::string text = testing::readFile(file);
    try {
      return records::DeploymentsFile::validate(Json::parse(text)).records;
    } catch (const std::exception& error) {
      throw std::runtime_error("deployments.json is not a valid value (" + std::string(error.what()) + "): " + text);
    }
  }

  bool answers(const AppProject& app) { return testing::answersThroughCaddy(loop, app.devHost(), app.message); }

  // The recorded application of every project when each is live at its head: recorded at the head
  // commit, its process running and among the project's roots, its answer through Caddy the head's; else
  // nothing, and `why` says what is missing.
  std::optional<KeptApps> liveAtHeads(std::string& why) {
    const records::DeploymentMap recorded = records();
    const auto roots = applicationRoots();
    KeptApps live;
    for (const auto& app : apps) {
      const auto record = recorded.find(app.id());
      if (record == recorded.end()) {
        why = app.name() + " has no record";
        return std::nullopt;
      }
      if (record->second.commitSha != app.head) {
        why = app.name() + " is recorded at " + record->second.commitSha.substr(0, 8) + ", not its head " +
              app.head.substr(0, 8);
        return std::nullopt;
      }
      if (!record->second.process || !processes::isAlive(*record->second.process)) {
        why = app.name() + "'s recorded application is not running";
        return std::nullopt;
      }
      const auto& own = roots.at(app.id());
      if (std::find(own.begin(), own.end(), record->second.process->pid) == own.end()) {
        why = app.name() + "'s recorded process " + std::to_string(record->second.process->pid) +
              " is not an application root";
        return std::nullopt;
      }
      live[app.id()] = *record->second.process;
    }
    for (const auto& app : apps) {
      if (!answers(app)) {
        why = app.name() + " does not answer \"" + app.message + "\" through Caddy";
        return std::nullopt;
      }
    }
    return live;
  }

  struct Settled {
    KeptApps apps;
    // Seconds from the daemon's start until every project was live at its head, and until it had stayed
    // so for the two heartbeats after.
    double live = 0;
    double settled = 0;
  };

  // Waits until every project is live at its head and stays so, the same applications, over two more
  // heartbeats in which the daemon starts no action.
  Settled settle() {
    const auto deadline = Clock::now() + kSettleLimit;
    std::string why = "nothing checked yet";
    while (true) {
      std::optional<KeptApps> live;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      const bool reached = pump(
          [&] {
            if (!daemon->running()) return true;
            live = liveAtHeads(why);
            return live.has_value();
          },
          std::max(left, std::chrono::milliseconds(0)), testing::kAskCaddyEvery);
      if (!daemon->running()) {
        throw std::runtime_error("the daemon ended with status " + std::to_string(daemon->exitStatus().value_or(-1)) +
                                 ":\n" + endOf(daemon->output()));
      }
      if (!reached) {
        throw std::runtime_error("not settled within " + std::to_string(kSettleLimit.count()) + " s: " + why + "\n" +
                                 stateReport() + "\n" + endOf(daemon->output()));
      }
      const double liveAfter = secondsSince(startedAt);
      const std::size_t logFrom = daemon->output().size();
      const std::size_t beats = host.service.heartbeats().size() + 2;
      pump([&] { return host.service.heartbeats().size() >= beats || !daemon->running(); }, 30s);
      const std::string since = daemon->output().substr(logFrom);
      std::optional<KeptApps> still = liveAtHeads(why);
      if (still && *still == *live && since.find("⚙️ ") == std::string::npos) {
        return {*still, liveAfter, secondsSince(startedAt)};
      }
      if (since.find("⚙️ ") != std::string::npos && still && *still == *live) {
        ++tally.needlessActions;
        tally.fault("the daemon started an action on projects already live at their heads:\n" + since);
      }
      if (Clock::now() >= deadline) {
        throw std::runtime_error("never stayed settled: " + why + "\n" + endOf(daemon->output()));
      }
    }
  }

  // Per project: head, record and application roots, for messages.
  std::string stateReport() const {
    std::string text;
    records::DeploymentMap recorded;
    try {
      recorded = records();
    } catch (const std::exception& error) {
      text += std::string(error.what()) + "\n";
    }
    const auto roots = applicationRoots();
    for (const auto& app : apps) {
      text += "  " + app.name() + " head " + app.head.substr(0, 8) + ", record ";
      const auto record = recorded.find(app.id());
      if (record == recorded.end()) {
        text += "none";
      } else {
        text += record->second.commitSha.substr(0, 8) + " pid " +
                (record->second.process ? std::to_string(record->second.process->pid) : "null");
      }
      text += ", roots";
      for (const int pid : roots.at(app.id())) text += " " + std::to_string(pid);
      text += "\n";
    }
    return text;
  }

  // The processes outside the tagged applications that work in the projects' directories: build steps
  // that outlived the agent that ran them.
  std::vector<int> strayBuildSteps() const {
    std::set<int> tagged;
    for (const auto& row : processes::scanProcDirectory()) tagged.insert(row.pid);
    const std::string projects = paths.projectsDir().string() + "/";
    std::vector<int> strays;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code error;
      const fs::path cwd = fs::read_symlink(entry.path() / "cwd", error);
      if (error || !cwd.string().starts_with(projects)) continue;
      if (!tagged.contains(std::stoi(name))) strays.push_back(std::stoi(name));
    }
    return strays;
  }

  // The checks after a settle: orphans, strays and reclaimed applications.
  void checkSettled(const KeptApps& live, const KeptApps& kept) {
    for (const auto& [id, roots] : applicationRoots()) {
      for (const int pid : roots) {
        if (pid == live.at(id).pid) continue;
        ++tally.orphans;
        tally.fault("tagged process " + std::to_string(pid) + " of " + nameOf(id) +
                    " survived beside its recorded application " + std::to_string(live.at(id).pid) + ": " +
                    commandLineOf(pid));
        testing::killAndWait({pid});
      }
    }
    for (const int pid : strayBuildSteps()) {
      ++tally.strays;
      tally.fault("process " + std::to_string(pid) +
                  " works in a project directory after settling: " + commandLineOf(pid));
      testing::killAndWait({pid});
    }
    const std::string output = daemon->output();
    for (const auto& [id, handle] : kept) {
      const std::string line = "♻️ reclaimed process " + std::to_string(handle.pid) + " for project " + id;
      if (live.at(id) == handle && output.find(line) != std::string::npos) continue;
      ++tally.notReclaimed;
      tally.fault(nameOf(id) + "'s application " + std::to_string(handle.pid) +
                  " was live at its head when the daemon was killed, but " +
                  (live.at(id) == handle ? "the daemon did not log its reclaim"
                                         : "it was replaced by " + std::to_string(live.at(id).pid)));
    }
  }

  testing::TempDir dir;
  testing::CaddyPortsLock portsLock{testing::CaddyPortsLock::Holder::wholeAgent};
  // Caddy, the launcher and its agent name this directory; they die with the world.
  testing::ProcessSweep sweep{dir.path().string()};
  boost::asio::io_context loop;
  testing::GitHost host{loop.get_executor(), dir / "remote"};
  testing::ReleaseMirror mirror{loop.get_executor()};
  testing::AgentHome agentHome{dir.path(), {.agent = CAIRNFIELD_AGENT_PATH, .packer = CAIRNFIELD_PACK_PATH}};
  const StatePaths& paths = agentHome.paths();
  std::vector<AppProject> apps;
  std::unique_ptr<testing::LaunchedProgram> daemon;
  fs::path daemonLog;
  Clock::time_point startedAt;
  Tally tally;

 private:
  Clock::time_point lastScan_;
  std::set<std::vector<int>> seenDuplicates_;
  int daemons_ = 0;
};

// What a kill hit, from the killed daemon's log since a point: the phase of each project with an action
// in flight, "name:phase" joined; counts the kill, and the deploy phases it hit, in `tally`.
std::string midFlight(const World& world, const std::string& log, Tally& tally) {
  ++tally.kills;
  std::string text;
  bool deploying = false;
  for (const auto& app : world.apps) {
    const std::string phase = phaseIn(log, app);
    if (phase.empty()) continue;
    if (isDeployPhase(phase)) {
      deploying = true;
      ++tally.phasesHit[phase];
    }
    text += (text.empty() ? "" : " ") + app.name() + ":" + phase;
  }
  tally.killsMidDeploy += deploying;
  if (!text.empty()) return text;
  return log.find("heartbeat completed") == std::string::npos ? "before its first beat" : "no action";
}

// The applications recorded at their head with a running process, read once the daemon is dead.
KeptApps liveRecorded(const World& world) {
  const records::DeploymentMap recorded = world.records();
  KeptApps kept;
  for (const auto& app : world.apps) {
    const auto record = recorded.find(app.id());
    if (record == recorded.end() || record->second.commitSha != app.head || !record->second.process) continue;
    if (processes::isAlive(*record->second.process)) kept[app.id()] = *record->second.process;
  }
  return kept;
}

int run(long cycles, unsigned seed) {
  std::cout << "restart cycles: " << cycles << " cycles, seed " << seed << std::endl;
  std::mt19937 random(seed);
  const auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };
  const auto upTo = [&](int most) { return std::uniform_int_distribution<int>(0, most)(random); };
  const auto started = Clock::now();
  std::unique_ptr<World> world;
  try {
    world = std::make_unique<World>();
    Tally& tally = world->tally;
    world->startDaemon();
    const World::Settled first = world->settle();
    KeptApps live = first.apps;
    std::cout << "three applications live after " << fixed(first.live) << " s" << std::endl;

    for (long cycle = 1; cycle <= cycles; ++cycle) {
      // New commits to a random subset (each project one time in two).
      std::string pushed;
      std::vector<const AppProject*> pushedApps;
      for (auto& app : world->apps) {
        if (!chance(0.5)) continue;
        world->push(app);
        pushed += (pushed.empty() ? "" : ",") + app.name();
        pushedApps.push_back(&app);
      }
      const std::size_t logFrom = world->daemon->output().size();
      const auto pushedAt = Clock::now();
      std::string when;
      // Half the kills of cycles with a push are aimed at a phase of a pushed project's deploy, a random
      // moment into it; the others come at a random delay after the push (or in an idle cycle).
      if (!pushedApps.empty() && chance(0.5)) {
        const AppProject& target = *pushedApps[upTo(static_cast<int>(pushedApps.size()) - 1)];
        const std::vector<std::string> aims{"prepare", "fetch", "tools", "install", "build", "switch", "prune"};
        const std::string aim = aims[upTo(static_cast<int>(aims.size()) - 1)];
        std::string marker;
        for (const auto& [text, phase] : phaseMarkers(target)) {
          if (phase == aim) marker = text;
        }
        const bool reached =
            world->pump([&] { return world->daemon->output().find(marker, logFrom) != std::string::npos; }, 120s);
        // The switch stops the old application, starts the new one and lets it settle for three seconds.
        const int into = upTo(aim == "switch" ? 4500 : 500);
        world->pumpFor(std::chrono::milliseconds(into));
        when = target.name() + ":" + aim + "+" + fixed(into / 1000.0, 2) + "s" + (reached ? "" : " (never reached)");
      } else {
        const int delay = upTo(kMostKillDelayMs);
        world->pumpFor(std::chrono::milliseconds(delay));
        when = (pushed.empty() ? "idle+" : "push+") + fixed(delay / 1000.0, 2) + "s";
      }

      // Applications that nothing was pushed to must not have been touched meanwhile.
      for (const auto& app : world->apps) {
        if (pushed.find(app.name()) != std::string::npos) continue;
        const records::DeploymentMap recorded = world->records();
        const auto record = recorded.find(app.id());
        if (record == recorded.end() || !record->second.process || *record->second.process != live.at(app.id())) {
          ++tally.needlessActions;
          tally.fault(app.name() + "'s application was replaced with no change to its project");
        }
      }

      std::string line = "cycle " + std::to_string(cycle) + ": pushed " + (pushed.empty() ? "nothing" : pushed);
      KeptApps kept;
      const std::string log = world->daemon->output().substr(logFrom);
      line += "; kill " + world->killDaemon(chance(0.5)) + " at " + when;
      line += " (" + midFlight(*world, log, tally) + ")";
      KeptApps now = liveRecorded(*world);
      tally.reclaims += static_cast<long>(now.size());
      kept.insert(now.begin(), now.end());
      world->startDaemon();

      // One time in four the new daemon is killed again during its start-up: its reclaim, its first pass
      // or the deploys that pass began.
      if (chance(0.25)) {
        const int startUp = upTo(kMostStartUpDelayMs);
        world->pumpFor(std::chrono::milliseconds(startUp));
        const std::string restartLog = world->daemon->output();
        line += "; kill " + world->killDaemon(chance(0.5)) + " at start+" + fixed(startUp / 1000.0, 2) + "s (" +
                midFlight(*world, restartLog, tally) + ")";
        now = liveRecorded(*world);
        tally.reclaims += static_cast<long>(now.size());
        for (const auto& [id, handle] : now) kept[id] = handle;
        world->startDaemon();
      }
      const World::Settled settled = world->settle();
      world->checkSettled(settled.apps, kept);
      live = settled.apps;
      ++tally.cycles;
      tally.liveSum += settled.live;
      tally.mostLive = std::max(tally.mostLive, settled.live);
      tally.settleSum += settled.settled;
      std::cout << line << "; live after " << fixed(settled.live) << " s, settled after " << fixed(settled.settled)
                << " s, " << kept.size() << " reclaimed (cycle " << fixed(secondsSince(pushedAt), 0) << " s)"
                << std::endl;
    }
  } catch (const reliability::Stopped& stopped) {
    // The world's teardown, on the way out, stops the daemon, Caddy and the applications.
    std::cerr << stopped.what() << " after " << (world ? world->tally.cycles : 0) << " cycle(s) (seed " << seed << ")"
              << std::endl;
    return reliability::stoppedStatus();
  } catch (const std::exception& error) {
    std::cerr << "FAILED (seed " << seed << "): " << error.what() << std::endl;
    if (world) {
      std::cerr << "state and logs kept in " << world->dir.path() << ".kept" << std::endl;
      std::error_code ignored;
      fs::copy(world->dir.path(), world->dir.path().string() + ".kept",
               fs::copy_options::recursive | fs::copy_options::copy_symlinks, ignored);
    }
    return 1;
  }

  const Tally& tally = world->tally;
  const auto mean = [&](double sum) { return tally.cycles > 0 ? sum / static_cast<double>(tally.cycles) : 0; };
  std::string hit;
  for (const auto& [phase, count] : tally.phasesHit)
    hit += (hit.empty() ? "" : ", ") + phase + " " + std::to_string(count);
  std::cout << "\n"
            << tally.cycles << " cycles survived in " << fixed(secondsSince(started), 0) << " s (seed " << seed
            << "): " << tally.kills << " kills, " << tally.killsMidDeploy << " of them during a deploy (deploys hit in "
            << (hit.empty() ? "no phase" : hit) << "), " << tally.reclaims
            << " applications reclaimed; live again after " << fixed(mean(tally.liveSum)) << " s on average ("
            << fixed(tally.mostLive) << " s at most), settled after " << fixed(mean(tally.settleSum)) << " s\n"
            << "duplicates " << tally.duplicates << ", orphans " << tally.orphans << ", stray build steps "
            << tally.strays << ", applications not reclaimed " << tally.notReclaimed << ", needless actions "
            << tally.needlessActions << std::endl;
  if (tally.violations() == 0) return 0;
  std::cerr << "FAILED (seed " << seed << "): " << tally.violations() << " violation(s):\n";
  for (const auto& fault : tally.faults) std::cerr << "  " << fault << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  unsigned long long cycles = 100;
  unsigned long long seed = std::random_device{}();
  if (const auto status = reliability::readOptions(
          "cairnfield-restart-cycles", arguments,
          {{"--cycles", "how many times the daemon is killed and started again (100; the suite runs 2)", 1, 1'000'000,
            &cycles},
           {"--seed", "the seed of the run's random choices, printed by every run (a random one)", 0,
            std::numeric_limits<unsigned>::max(), &seed}})) {
    return *status;
  }
  reliability::catchStopSignals();
  return run(static_cast<long>(cycles), static_cast<unsigned>(seed));
}
