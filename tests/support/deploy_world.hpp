#pragma once
// One agent home with everything a deploy needs, for tests and benchmarks that deploy for real:
// a code host, the release mirror, and the agent's parts wired as in the agent (AgentServices, in
// development mode, its settings pointing at the code host's service and the mirror): the release
// workspace, toolchain, web front (Caddy on 127.0.0.1:8080, under the ports lock), deployment
// records and deployer. Made once per suite, so that mise and Caddy are installed and started once.

#include "agent/commands/agent_services.hpp"
#include "agent/deploy/deployer.hpp"
#include "agent/deploy/deployments.hpp"
#include "agent/deploy/release_workspace.hpp"
#include "agent/host/caddy/web_front.hpp"
#include "agent/host/git/git_access.hpp"
#include "agent/host/installer/installer.hpp"
#include "agent/host/mise/toolchain.hpp"
#include "agent/host/processes/process_scan.hpp"
#include "agent/records/project.hpp"
#include "agent/state/state_paths.hpp"
#include "tests/support/caddy_ports_lock.hpp"
#include "tests/support/capture_console.hpp"
#include "tests/support/git_host.hpp"
#include "tests/support/process_sweep.hpp"
#include "tests/support/release_mirror.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/sample_apps.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace cairnfield::testing {

class DeployWorld {
 public:
  // `settle` is the deployer's settle time: how long a started application must survive;
  // `startLimit` how long one with domains may take to listen; `drainLimit`, when given, the
  // settings' DRAIN_LIMIT_MS: how long a replaced application may finish its requests.
  explicit DeployWorld(std::chrono::milliseconds settle = std::chrono::milliseconds(1000),
                       std::chrono::milliseconds startLimit = std::chrono::milliseconds(10000),
                       std::optional<std::chrono::milliseconds> drainLimit = std::nullopt);
  DeployWorld(const DeployWorld&) = delete;
  DeployWorld& operator=(const DeployWorld&) = delete;
  // Kills every application of this world's projects, then Caddy goes with the sweep.
  ~DeployWorld();

  // A new server project with a repository of its own, assigned to the machine under a fresh
  // id: tools `node path:/usr`, no install script, `node build.js`, `node server.js`, one domain
  // `<name>.example.com`, a free port.
  records::Project addServerProject(const std::string& name);

  // Commits the application and its build, which makes `message` the text that the application
  // answers with and the page of the static site; the build waits for `gate` (when not empty)
  // to exist. Returns the commit.
  std::string commit(const records::Project& project, const std::string& message,
                     const std::filesystem::path& gate = {});

  // Commits a build that fails with exit code 3.
  std::string commitFailingBuild(const records::Project& project);

  // Commits the sample with `message` whose server.js is `server` instead of the sample's.
  std::string commitServer(const records::Project& project, const std::string& message, const std::string& server);

  // The project's configuration as a static single-page site served from `dist`.
  static records::ProjectConfig staticConfig(records::ProjectConfig config);

  // Runs the event loop until `done` holds or `limit` passes; true when it holds.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return testing::runUntil(loop, done, limit);
  }

  // Runs the task on the loop to its end and returns its result.
  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    return testing::runTask(loop, std::move(task), limit);
  }

  // The error text of the task's failure, with its causes; empty when it succeeds.
  std::string failureOf(boost::asio::awaitable<void> task);

  // The status and body of a GET through Caddy's development port for the development name
  // `host` (the system resolver does not resolve names below `.localhost`).
  std::pair<int, std::string> get(const std::string& host, const std::string& target = "/");

  // True when Caddy answers for `host` (and `target`) with `body` now.
  bool answers(const std::string& host, const std::string& body, const std::string& target = "/");

  // True once Caddy answers for `host` with `body` within `limit`.
  bool serves(const std::string& host, const std::string& body, const std::string& target = "/",
              std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Everything logged so far: standard output's lines, then standard error's.
  std::string logs() const { return console.out() + console.err(); }

  // How far each stream has come, for logsSince.
  struct LogMark {
    std::size_t out = 0;
    std::size_t err = 0;
  };
  LogMark logMark() const { return {console.out().size(), console.err().size()}; }

  // What was logged after `mark`, standard output's lines, then standard error's.
  std::string logsSince(LogMark mark) const { return console.out().substr(mark.out) + console.err().substr(mark.err); }

  // The statuses with which a part asked to end the agent (the web front's last crash), in order.
  const std::vector<int>& fatalStatuses() const { return fatalStatuses_; }

  // The process table, narrowed to this world's projects, so that reclaim never reaches
  // processes of other test runs on the machine.
  boost::asio::awaitable<std::vector<processes::TaggedProcess>> scanOurs();

  TempDir dir;
  CaddyPortsLock portsLock;
  // Every process naming this home (Caddy, the applications' shells) dies with the world.
  ProcessSweep sweep{dir.path().string()};
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv xdgConfig{"XDG_CONFIG_HOME", (dir / "xdg-config").string()};
  ScopedEnv xdgData{"XDG_DATA_HOME", (dir / "xdg-data").string()};
  boost::asio::io_context loop;
  CaptureConsole console{loop};
  log::Logger logger = console.logger("cairnfield");
  StatePaths paths{dir / "home"};

 private:
  GitHost host_;
  ReleaseMirror mirror_;
  std::vector<records::Project> assigned_;
  std::set<std::string> ids_;
  std::vector<int> fatalStatuses_;

 public:
  cli::AgentServices services;
  git::GitAccess& git = services.git;
  installer::Installer& installer = services.installer;
  releases::ReleaseWorkspace& workspace = services.workspace;
  mise::Toolchain& toolchain = services.toolchain;
  caddy::WebFront& web = services.web;
  confine::Confinement& confinement = services.confinement;
  deploy::Deployments& deployments = services.deployments;
  deploy::Deployer& deployer = services.deployer;
};

}  // namespace cairnfield::testing
