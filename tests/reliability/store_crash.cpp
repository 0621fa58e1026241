// Crash injection for the agent's stores: a writer process replaces assignments.json,
// deployments.json, agent.json and credentials.json in a loop, each write numbered, and is killed
// with SIGKILL at random points, again and again. After every kill each file must hold one whole
// value that validates, never an older value than one already seen, and temporary files must not
// pile up (a killed write may leave one, which the next write removes). Writes must also complete:
// every store must hold a newer value after one kill in 20 at least.
//
//   cairnfield-store-crash [--kills N] [--seed S]   N kills (10,000 for the long run), a report
//   cairnfield-store-crash --write HOME FROM FIRST  the writer (started by the above)

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/files.hpp"
#include "agent/base/json.hpp"
#include "agent/deploy/deployments.hpp"
#include "agent/log/console.hpp"
#include "agent/log/logger.hpp"
#include "agent/records/credentials_records.hpp"
#include "agent/records/deployment_record.hpp"
#include "agent/records/heartbeat_records.hpp"
#include "agent/state/assignments_store.hpp"
#include "agent/state/credentials.hpp"
#include "agent/state/state_paths.hpp"
#include "tests/reliability/tool_run.hpp"
#include "tests/support/sample_records.hpp"

extern char** environ;

namespace {

using namespace cairnfield;
namespace fs = std::filesystem;

const std::string kProjectId = testing::sampleUuid(1, 2);

// The values of write number `n`, one per store, as their records.
records::SessionCredentials credentialsOf(long n) {
  return records::SessionCredentials::validate(
      Json{{"accessToken", "token-" + std::to_string(n)}, {"expiresAt", "2030-01-01T00:00:00.000Z"}});
}

records::AgentIdentity identityOf(long n) {
  return records::AgentIdentity::validate(Json{{"id", testing::sampleUuid(7, 7)},
                                               {"name", "machine-" + std::to_string(n)},
                                               {"token", "agent-" + std::to_string(n)}});
}

records::HeartbeatReply assignmentsOf(long n) {
  Json project = testing::sampleProjectJson(1);
  project["name"] = "project-" + std::to_string(n);
  return records::HeartbeatReply::validate(Json{{"agentId", testing::sampleUuid(7, 7)}, {"projects", {project}}});
}

records::DeploymentRecord deploymentOf(long n) {
  char sha[41];
  std::snprintf(sha, sizeof sha, "%040lx", n);
  return records::DeploymentRecord::validate(Json{{"commitSha", sha},
                                                  {"config", testing::sampleProjectJson(1)["config"]},
                                                  {"process", nullptr},
                                                  {"releaseDir", "/srv/releases/" + std::to_string(n)}});
}

int runWriter(const fs::path& home, long from, std::size_t first) {
  // Killed with the tool however the tool ends, even by SIGKILL: it writes forever otherwise.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  boost::asio::io_context loop;
  log::Console console(loop, log::ConsoleStyle::fromEnvironment({}));
  const log::Logger logger = log::createLogger(console, "writer");
  const StatePaths paths(home);
  AssignmentsStore assignments(paths, logger);
  deploy::Deployments deployments(paths, logger);
  const std::vector<std::function<void(long)>> writes{
      [&](long n) { saveCredentials(paths, credentialsOf(n)); },
      [&](long n) { saveAgentIdentity(paths, identityOf(n)); },
      [&](long n) { assignments.updateAll(assignmentsOf(n)); },
      [&](long n) { deployments.set(kProjectId, deploymentOf(n)); },
  };
  // Each run begins its rounds at another store, so that the kills, which often land in a run's first
  // writes, fall on every store alike.
  for (long n = from;; ++n) {
    for (std::size_t i = 0; i < writes.size(); ++i) writes[(first + i) % writes.size()](n);
  }
}

// The write number that a store's file holds, after checking that it is one whole value that
// validates; -1 when the file does not exist yet.
long numberIn(const fs::path& file) {
  if (!fs::exists(file)) return -1;
  const Json value = Json::parse(files::readText(file));  // a broken file throws
  const std::string name = file.filename().string();
  long n = -1;
  if (name == "credentials.json") {
    const auto record = records::SessionCredentials::validate(value);
    n = std::stol(record.accessToken.substr(6));
    if (record != credentialsOf(n)) throw std::runtime_error("credentials.json holds no value that was written");
  } else if (name == "agent.json") {
    const auto record = records::AgentIdentity::validate(value);
    n = std::stol(record.name.substr(8));
    if (record != identityOf(n)) throw std::runtime_error("agent.json holds no value that was written");
  } else if (name == "assignments.json") {
    const auto record = records::AssignmentsRecord::validate(value);
    n = std::stol(record.projects.at(0).name.substr(8));
    if (record.projects != assignmentsOf(n).projects)
      throw std::runtime_error("assignments.json holds no value that was written");
  } else {
    const auto record = records::DeploymentsFile::validate(value);
    const auto& deployment = record.records.at(kProjectId);
    n = std::stol(deployment.commitSha, nullptr, 16);
    if (deployment != deploymentOf(n)) throw std::runtime_error("deployments.json holds no value that was written");
  }
  return n;
}

pid_t startWriter(const std::string& self, const fs::path& home, long from, std::size_t first) {
  std::vector<std::string> words{self, "--write", home.string(), std::to_string(from), std::to_string(first)};
  std::vector<char*> arguments;
  for (auto& word : words) arguments.push_back(word.data());
  arguments.push_back(nullptr);
  // A process group of its own: a Ctrl-C reaches this process alone, which then kills the writer itself.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  const int error = ::posix_spawn(&pid, self.c_str(), nullptr, &attributes, arguments.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) throw std::runtime_error("cannot start the writer");
  return pid;
}

std::string describeStatus(int status) {
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

// The microseconds a writer started at `from` takes until one of `stores` under `home` holds a
// newer value; the writer is killed then, and `from` moves past what it wrote.
long measureStartup(const std::string& self, const fs::path& home, const std::vector<std::string>& stores, long& from) {
  const fs::path state = StatePaths(home).stateDir();
  const auto started = std::chrono::steady_clock::now();
  const pid_t writer = startWriter(self, home, from, 0);
  auto wrote = [&] {
    for (const auto& store : stores) {
      try {
        if (numberIn(state / store) >= from) return true;
      } catch (const std::exception&) {
        // A value read while it is replaced: look again.
      }
    }
    return false;
  };
  while (!wrote() && std::chrono::steady_clock::now() - started < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const auto startup = std::chrono::steady_clock::now() - started;
  ::kill(writer, SIGKILL);
  int status = 0;
  ::waitpid(writer, &status, 0);
  for (const auto& store : stores) {
    try {
      from = std::max(from, numberIn(state / store) + 1);
    } catch (const std::exception&) {
    }
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(startup).count();
}

int runKills(const std::string& self, long kills, unsigned seed) {
  const fs::path home = fs::temp_directory_path() / ("cairnfield-store-crash-" + std::to_string(::getpid()));
  const fs::path state = StatePaths(home).stateDir();
  // In the writer's order, where each of its runs begins at one of them.
  const std::vector<std::string> stores{"credentials.json", "agent.json", "assignments.json", "deployments.json"};
  std::map<std::string, long> seen;
  // Per store, the kills after which it held a newer value than before: the writes that completed.
  std::map<std::string, long> advances;
  for (const auto& store : stores) seen[store] = -1;
  // Every store must move on after one kill in 20 at least: a writer that never completes a write would
  // otherwise pass every check, its files never changing.
  const long floor = (kills + 19) / 20;
  std::mt19937 random(seed);
  long next = 0;
  long killed = 0;
  std::size_t mostStray = 0;
  const auto started = std::chrono::steady_clock::now();
  try {
    fs::create_directories(home);
    // Up to the writer's start, and then 40 ms: some hundred writes. The start is measured once, as
    // the time a writer takes to complete its first write: a build under the sanitizers starts far
    // slower, and kills that all fell before the first write would show nothing.
    const long startup = measureStartup(self, home, stores, next);
    std::uniform_int_distribution<long> delay(0, startup + 40000);
    for (long kill = 1; kill <= kills; ++kill) {
      reliability::throwIfStopped();
      const pid_t writer = startWriter(self, home, next, static_cast<std::size_t>(kill) % stores.size());
      std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
      ::kill(writer, SIGKILL);
      int status = 0;
      ::waitpid(writer, &status, 0);
      killed = kill;
      if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
        throw std::runtime_error("the writer ended before its kill, with " + describeStatus(status));
      }

      for (const auto& store : stores) {
        const long n = numberIn(state / store);
        if (n < seen[store]) {
          throw std::runtime_error(store + " went back from write " + std::to_string(seen[store]) + " to " +
                                   std::to_string(n));
        }
        if (n > seen[store]) ++advances[store];
        seen[store] = n;
        next = std::max(next, n + 1);
      }
      std::size_t stray = 0;
      if (fs::exists(state)) {
        for (const auto& entry : fs::directory_iterator(state)) {
          if (entry.path().filename().string().find(".tmp-") != std::string::npos) ++stray;
        }
      }
      mostStray = std::max(mostStray, stray);
      if (stray > stores.size()) throw std::runtime_error(std::to_string(stray) + " temporary files piled up");
    }
    for (const auto& store : stores) {
      if (advances[store] < floor) {
        throw std::runtime_error(store + " moved to a newer value after " + std::to_string(advances[store]) + " of " +
                                 std::to_string(kills) + " kills, fewer than " + std::to_string(floor) +
                                 " (one in 20): too few writes completed to show anything");
      }
    }
  } catch (const reliability::Stopped& stopped) {
    std::cerr << stopped.what() << " after " << killed << " kills (seed " << seed << ")\n";
    std::error_code ignored;
    fs::remove_all(home, ignored);
    return reliability::stoppedStatus();
  } catch (const std::exception& error) {
    std::cerr << "FAILED (seed " << seed << ", after " << killed << " of " << kills << " kills): " << error.what()
              << " (state kept in " << home << ")\n";
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << kills << " kills survived in " << seconds << " s (seed " << seed
            << "): every store held one whole, valid value, never an older one;\n"
            << "kills after which a store held a newer value: credentials " << advances["credentials.json"]
            << ", agent " << advances["agent.json"] << ", assignments " << advances["assignments.json"]
            << ", deployments " << advances["deployments.json"] << " (at least " << floor << " each);\n"
            << "writes completed before the last kill: credentials " << seen["credentials.json"] << ", agent "
            << seen["agent.json"] << ", assignments " << seen["assignments.json"] << ", deployments "
            << seen["deployments.json"] << "; at most " << mostStray
            << " temporary file(s) at a time, each removed by the next write\n";
  fs::remove_all(home);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() == 4 && arguments[0] == "--write") {
    return runWriter(arguments[1], std::stol(arguments[2]), std::stoul(arguments[3]));
  }
  unsigned long long kills = 1000;
  unsigned long long seed = std::random_device{}();
  if (const auto status = reliability::readOptions(
          "cairnfield-store-crash", arguments,
          {{"--kills", "how many times the writer is killed (1000; the suite runs 300, the long run 10000)", 20,
            10'000'000, &kills},
           {"--seed", "the seed of the random kill points, printed by every run (a random one)", 0,
            std::numeric_limits<unsigned>::max(), &seed}})) {
    return *status;
  }
  reliability::catchStopSignals();
  return runKills(fs::canonical("/proc/self/exe").string(), static_cast<long>(kills), static_cast<unsigned>(seed));
}
