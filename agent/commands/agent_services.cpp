/*
 * Builds the parts of an agent from its settings, paths and loggers and joins them. The small
 * functions at the top turn optional settings into the values the parts take, falling back to
 * defaults where a setting is absent. The constructor then creates the parts in dependency order,
 * and its body makes the links that need finished members. Heartbeat replies flow from the API
 * client through the heartbeat to the reconciler, which works on the deployer through the actions.
 */
#include "agent/commands/agent_services.hpp"

#include "agent/host/mise/mise_environment.hpp"

#include <system_error>
#include <utility>

namespace cairnfield::cli {
namespace {

caddy::WebFrontSettings webFrontSettings(const StatePaths& paths, const BuildSettings& settings, FatalHandler onFatal) {
  caddy::WebFrontSettings web = caddy::WebFrontSettings::forAgent(paths, settings);
  web.onFatal = std::move(onFatal);
  return web;
}

git::GitLimits gitLimits(const BuildSettings& settings) {
  git::GitLimits limits;
  // Without the setting, the limit that GitLimits starts with stays in force.
  if (settings.gitRunLimit) limits.remoteRuns = static_cast<std::size_t>(*settings.gitRunLimit);
  return limits;
}

std::size_t buildLimit(const BuildSettings& settings) {
  return settings.buildLimit ? static_cast<std::size_t>(*settings.buildLimit) : deploy::defaultBuildLimit();
}

// The test is for presence, not value: a setting of 0 is passed on as 0 and does not bring back
// the default.
std::uint64_t minFreeDiskMb(const BuildSettings& settings) {
  return settings.minFreeDiskMb ? static_cast<std::uint64_t>(*settings.minFreeDiskMb) : deploy::kDefaultMinFreeDiskMb;
}

std::chrono::milliseconds drainLimit(const BuildSettings& settings) {
  return settings.drainLimit.value_or(deploy::kDrainLimit);
}

HeartbeatTimings heartbeatTimings(const BuildSettings& settings) {
  // The two timings are overridden independently, so setting one keeps the default of the other.
  HeartbeatTimings timings;
  if (settings.heartbeatLimit) timings.limit = *settings.heartbeatLimit;
  if (settings.heartbeatPause) timings.pause = *settings.heartbeatPause;
  return timings;
}

// The running executable, as it is named now: a path to exec again later. Left as /proc/self/exe,
// which every child reads as its own, when the link cannot be read.
std::filesystem::path ownExecutable() {
  std::error_code error;
  // The overload with an error code reports a failed read through `error` instead of throwing.
  std::filesystem::path resolved = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "/proc/self/exe";
  return resolved;
}

}  // namespace

// Members are built in the order the struct declares them, so a part must stay declared after
// those it is given. The parameter `onFatal` is moved into the member early on; later uses need
// `this->onFatal`, since the bare name means the moved-from parameter.
AgentServices::AgentServices(const boost::asio::any_io_executor& executor, const BuildSettings& settings,
                             const StatePaths& paths, log::Logger mainLogger, log::Logger commandLogger,
                             FatalHandler onFatal, AgentServicesOptions options)
    : executor(executor),
      settings(settings),
      paths(paths),
      logger(std::move(mainLogger)),
      commandLogger(std::move(commandLogger)),
      onFatal(std::move(onFatal)),
      platform(host::currentPlatform()),
      logWriter(options.logWriter.empty() ? ownExecutable() : options.logWriter),
      api(settings, paths, logger),
      git(paths, api, logger, git::GitSystem(), gitLimits(settings)),
      installer(executor, logger),
      workspace(paths, git, logger),
      toolchain(installer, paths, settings.miseVersion, settings.miseReleaseBase),
      web(executor, logger, installer, webFrontSettings(paths, settings, this->onFatal)),
      confinement(paths, mise::toolDirectories(paths), settings.landlockAbiLimit),
      deployments(paths, logger, std::move(options.scan)),
      deployer(executor, paths, logger, deployments, workspace, toolchain, web, confinement, logWriter,
               options.settleTime, options.startLimit, buildLimit(settings), minFreeDiskMb(settings),
               drainLimit(settings)),
      assignments(paths, logger),
      daemonStatus(paths, logger),
      actions(deployer),
      reconciler(executor, assignments, deployments, git, actions, logger, this->onFatal),
      heartbeat(
          executor, api, platform, logger,
          [this](const records::HeartbeatReply& reply) {
            // The reconciler goes first: if it throws, the success is not recorded. The callback
            // holds `this`, so the object must stay where it was built.
            reconciler.reconcileFromHeartbeat(reply);
            daemonStatus.heartbeatSucceeded();
          },
          this->onFatal, heartbeatTimings(settings)) {
  // The deployer is built before daemonStatus, so the links to it are made here, when both ends
  // exist.
  reconciler.publishTo(daemonStatus);
  deployer.publishTo(daemonStatus);
  deployer.setFatalHandler(this->onFatal);
}

}  // namespace cairnfield::cli
