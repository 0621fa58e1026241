#pragma once
// Every part of one agent process, wired together once: the service's API client, Git, the
// installer, the release workspace, the toolchain, the web front, the projects' confinement, the
// deployment records, the deployer, the stored assignments, the reconciler and the heartbeat. The
// commands use what they need of it; tests build it over a temporary home.

#include "agent/base/process_exit.hpp"
#include "agent/commands/heartbeat.hpp"
#include "agent/deploy/deployer.hpp"
#include "agent/deploy/deployments.hpp"
#include "agent/deploy/project_actions.hpp"
#include "agent/deploy/reconciler.hpp"
#include "agent/deploy/release_workspace.hpp"
#include "agent/host/caddy/web_front.hpp"
#include "agent/host/confine/confinement.hpp"
#include "agent/host/git/git_access.hpp"
#include "agent/host/installer/installer.hpp"
#include "agent/host/mise/toolchain.hpp"
#include "agent/log/logger.hpp"
#include "agent/platform/platform.hpp"
#include "agent/service/api_client.hpp"
#include "agent/state/assignments_store.hpp"
#include "agent/state/build_settings.hpp"
#include "agent/state/daemon_lock.hpp"
#include "agent/state/daemon_status.hpp"
#include "agent/state/state_paths.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <optional>

namespace cairnfield::cli {

// What a test may change of the parts; the agent keeps the defaults.
struct AgentServicesOptions {
  // How long a started application must survive, and how long one with domains may take to listen.
  std::chrono::milliseconds settleTime = deploy::kSettleTime;
  std::chrono::milliseconds startLimit = deploy::kStartLimit;
  // The tagged-process scan of the deployment records' reclaim; the machine's whole table when empty.
  deploy::TaggedScan scan;
  // The program of the log writers (`<program> --log-writer ...`); the running executable when
  // empty, which is the agent's own, and tests that start applications give the built agent.
  std::filesystem::path logWriter;
};

struct AgentServices {
  // The agent's parts for `settings` over the state under `paths`, on `executor`. Messages go to
  // `mainLogger` (tag "cairnfield") and, for the device login, `commandLogger` (tag "cli");
  // conditions that end the agent from a background task call `onFatal`.
  AgentServices(const boost::asio::any_io_executor& executor, const BuildSettings& settings, const StatePaths& paths,
                log::Logger mainLogger, log::Logger commandLogger, FatalHandler onFatal,
                AgentServicesOptions options = {});
  AgentServices(const AgentServices&) = delete;
  AgentServices& operator=(const AgentServices&) = delete;

  boost::asio::any_io_executor executor;
  BuildSettings settings;
  StatePaths paths;
  log::Logger logger;
  log::Logger commandLogger;
  FatalHandler onFatal;
  host::Platform platform;
  // The program of the log writers, resolved once.
  std::filesystem::path logWriter;

  ApiClient api;
  git::GitAccess git;
  installer::Installer installer;
  releases::ReleaseWorkspace workspace;
  mise::Toolchain toolchain;
  caddy::WebFront web;
  // What the kernel confines the projects' processes to.
  confine::Confinement confinement;
  deploy::Deployments deployments;
  deploy::Deployer deployer;
  AssignmentsStore assignments;
  // Published only once the daemon has started it.
  DaemonStatus daemonStatus;
  deploy::ProjectActionsOf<deploy::Deployer> actions;
  deploy::Reconciler reconciler;
  Heartbeat heartbeat;
  // Held by the daemon for the life of the process; other commands do not take it.
  std::optional<DaemonLock> daemonLock;
};

}  // namespace cairnfield::cli
