#pragma once
// The product as users run it, for end-to-end benchmarks: the development service (cairnfield-devservice) with
// one Git repository per project, a launcher packed like the product (a stripped agent and a settings bundle
// that points at the service), `setup`, then the daemon in a temporary home, with Caddy on its fixed ports
// under the tests' ports lock, held as by a whole agent. The programs are found beside the benchmark at the
// top of the build directory. Everything the world started is swept when it ends: the daemon (its process
// group), the projects' applications (by their tag), then every process that names the world's directory
// (Caddy, the service).
//
// A world may run several homes one after the other (a fresh home with other settings each time); the
// service and the repositories stay.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "agent/base/json.hpp"
#include "tests/support/agent_home.hpp"
#include "tests/support/caddy_ports_lock.hpp"
#include "tests/support/git_repos.hpp"
#include "tests/support/launched_program.hpp"
#include "tests/support/log_tail.hpp"
#include "tests/support/process_sweep.hpp"
#include "tests/support/temp_dir.hpp"

namespace cairnfield::bench {

using Clock = std::chrono::steady_clock;

// The directory of the running benchmark executable, where the product's programs are built.
std::filesystem::path buildDirectory();

// The end of a program's output, for error messages.
std::string endOf(const std::string& output);

double millisecondsBetween(Clock::time_point from, Clock::time_point to);

// Polls `done` every `step` until it holds or `limit` passes; true when it holds.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::microseconds step = std::chrono::milliseconds(10));

struct WorldProject {
  std::string id;
  std::string name;
  bool isStatic = true;
  int releases = 0;

  // The repository's name under the service (the service addresses it by the project's name).
  std::string repository() const { return name + ".git"; }
  // Its one domain is <name>.example.com, served in development mode under this name through Caddy.
  std::string devHost() const { return name + "-example-com.localhost"; }
  // What the current release serves: the files of every commit render message.txt, which holds it.
  std::string message() const { return "release " + std::to_string(releases) + " of " + name; }
};

struct ProductWorldOptions {
  // How many projects, and how many of them (the first ones) are Node.js servers; the others are static sites.
  int projects = 10;
  int servers = 2;
  // The project's name by its index; "server<i>" and "site<i>" when not given.
  std::function<std::string(int index)> name;
  // The files of the project's first commit; message.txt among them holds the project's message().
  std::function<std::map<std::string, std::string>(const WorldProject&)> files;
  // Lays the project's own members over its configuration: by default branch main, cwd ".", its domain, tools
  // `node path:/usr`, no install script, `node build.js`; a static site serves `dist` as a single-page site, a
  // server runs `node server.js` on a free port.
  std::function<void(const WorldProject&, Json& config)> configure;
  // Members laid over the product's settings bundle for every home (besides the service's addresses).
  Json bundle = Json::object();
  // The daemon's LOG_LEVEL.
  std::string logLevel = "info";
  // Names the kept daemon logs (see keepLog).
  std::string label = "world";
};

class ProductWorld {
 public:
  // Creates the repositories and the projects file, starts the service and strips the agent; no home yet.
  explicit ProductWorld(ProductWorldOptions options);
  ProductWorld(const ProductWorld&) = delete;
  ProductWorld& operator=(const ProductWorld&) = delete;
  ~ProductWorld();

  // Ends the current home (see endHome), then packs the launcher with `bundle` laid over the world's settings
  // and runs `setup` in a fresh home. The daemon is not started.
  void freshHome(const Json& bundle = Json::object());
  // Starts the daemon in the current home; returns the moment it was started.
  Clock::time_point startDaemon();
  // Stops the current home's daemon, its Caddy and the projects' applications, and removes the home. When
  // CAIRNFIELD_BENCH_LOG_DIR is set, the daemon's log is kept there first, each line prefixed with the
  // milliseconds from the daemon's start to the moment the benchmark saw it.
  void endHome();

  // Waits until every project serves its message through Caddy, asking each every 200 ms; throws otherwise.
  void awaitServing(std::chrono::seconds limit);
  // Whether Caddy answers for the project with a page that contains `text`.
  bool serves(const WorldProject& project, const std::string& text);
  // Waits until `count` more heartbeats have completed; throws when they do not come.
  void awaitBeats(int count);
  // Commits the project's next release (its message.txt); returns the commit id.
  std::string commitRelease(WorldProject& project);
  // Waits for the build of `sha` to end (watching only the log from line `from`, since requests through Caddy
  // would compete with the install and the build for the processor), then asks Caddy every millisecond until
  // the project serves `message`; returns when the answering request was sent. Throws when either does not come.
  Clock::time_point awaitServedAfterBuild(const WorldProject& project, const std::string& sha,
                                          const std::string& message, std::size_t from);
  // Waits two beats past the end of the project's last deploy, and for every deploy those beats started to end;
  // returns how many deploys of the project began since log line `from`. A pass that read the deployment
  // records before a deploy wrote its record, and handed its plan over after that deploy ended, deploys the
  // same commit again.
  int settle(const WorldProject& project, std::size_t from);

  // The environment of the launcher's commands in the current home.
  std::map<std::string, std::string> environment() const { return agentHome().environment(); }
  // The agent process of the running daemon (the launcher's child); throws when there is none.
  pid_t agentPid() const;
  // The development service's process.
  pid_t servicePid() const { return service_->pid(); }
  // The web front's directory of the current home (Caddy's executable, Caddyfile.dev, the sites).
  std::filesystem::path caddyDirectory() const { return agentHome().paths().stateDir() / "caddy"; }

  WorldProject& project(const std::string& name);
  std::vector<WorldProject>& projects() { return projects_; }
  testing::LaunchedProgram& daemon() const { return *daemon_; }
  testing::LogTail& log() const { return *log_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::filesystem::path& home() const { return agentHome().home(); }
  const std::filesystem::path& launcher() const { return agentHome().launcher(); }
  // The current home; throws when there is none.
  const testing::AgentHome& agentHome() const;
  testing::GitRepos& repos() { return repos_; }

 private:
  void startService();
  void killApplications() const;

  ProductWorldOptions options_;
  testing::TempDir dir_;
  // A whole agent stops every tagged process of the machine that it does not track.
  testing::CaddyPortsLock portsLock_{testing::CaddyPortsLock::Holder::wholeAgent};
  // Caddy, the service, the launcher and its agent all name this directory; they die with the world, after the
  // daemon (in its own process group) and the applications.
  testing::ProcessSweep sweep_{dir_.path().string()};
  testing::GitRepos repos_{dir_ / "repos"};
  std::vector<WorldProject> projects_;
  std::set<std::string> projectIds_;
  std::string serviceUrl_;
  std::unique_ptr<testing::LaunchedProgram> service_;
  std::filesystem::path agent_ = dir_ / "agent";
  int homes_ = 0;
  std::unique_ptr<testing::AgentHome> home_;
  std::filesystem::path daemonLog_;
  Clock::time_point daemonStarted_{};
  std::unique_ptr<testing::LaunchedProgram> daemon_;
  std::unique_ptr<testing::LogTail> log_;
  boost::asio::io_context loop_;
};

}  // namespace cairnfield::bench
