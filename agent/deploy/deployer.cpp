#include "agent/deploy/deployer.hpp"

#include "agent/base/completion.hpp"
#include "agent/base/disk_space.hpp"
#include "agent/base/files.hpp"
#include "agent/base/pass_through.hpp"
#include "agent/base/pause_for.hpp"
#include "agent/base/text.hpp"
#include "agent/deploy/release_id.hpp"
#include "agent/host/processes/detached_start.hpp"
#include "agent/host/processes/kill_trees.hpp"
#include "agent/host/processes/process_scan.hpp"
#include "agent/host/processes/start_time.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace cairnfield::deploy {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The path without a trailing separator, which lexical normalisation leaves after "." or "..".
fs::path withoutTrailingSeparator(fs::path path) {
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

// How often a draining tree is looked at: it is killed at most this long after its deadline.
constexpr std::chrono::milliseconds kDrainPollInterval{100};

// True when an application may take the port now (checkPortFree).
bool portIsFree(int port) {
  try {
    checkPortFree(port);
    return true;
  } catch (const boost::system::system_error&) {
    return false;
  }
}

// The steady-clock time of a recorded instant.
std::chrono::steady_clock::time_point steadyTimeOf(records::Instant instant) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(instant - std::chrono::system_clock::now());
}

// The error of an application that ended while it started.
std::runtime_error exitedDuringStartup(const std::string& runScript, const fs::path& appLog) {
  return std::runtime_error("\"" + runScript + "\" exited during startup. see " + appLog.string());
}

}  // namespace

fs::path workingDirectoryOf(const fs::path& releaseDir, std::string_view cwd) {
  // The configured directory is relative to the release also when it begins with a separator.
  std::string_view relative = cwd;
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  const fs::path base = withoutTrailingSeparator(releaseDir.lexically_normal());
  const fs::path joined = withoutTrailingSeparator((base / fs::path(relative)).lexically_normal());
  const fs::path inside = joined.lexically_relative(base);
  if (inside.empty() || *inside.begin() == "..") {
    throw std::invalid_argument("the working directory \"" + std::string(cwd) +
                                "\" leads outside the release directory " + base.string());
  }
  return joined;
}

fs::path staticRootOf(const fs::path& workingDirectory, std::string_view outputDir) {
  const fs::path output(outputDir);
  if (output.is_absolute()) return output;
  return withoutTrailingSeparator((workingDirectory / output).lexically_normal());
}

std::size_t defaultBuildLimit() { return 4 * std::max(1u, std::thread::hardware_concurrency()); }

void checkPortFree(int port) {
  asio::io_context context;
  asio::ip::tcp::acceptor listener(context);
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(kLoopbackAddress), static_cast<unsigned short>(port));
  boost::system::error_code error;
  listener.open(endpoint.protocol(), error);
  // The application's own listener reuses addresses whose connections linger after an earlier
  // process of the project ended; the check must not count those as taken.
  if (!error) listener.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
  if (!error) listener.bind(endpoint, error);
  if (!error) listener.listen(asio::socket_base::max_listen_connections, error);
  boost::system::error_code ignored;
  listener.close(ignored);
  if (error)
    throw boost::system::system_error(error, "listen " + std::string(kLoopbackAddress) + ":" + std::to_string(port));
}

// A replaced application's tree while it finishes its requests; shared by the deployer and the
// background wait, which outlives neither the event loop nor the tree's record.
struct Deployer::Drain {
  explicit Drain(const asio::any_io_executor& executor) : ended(executor) {}
  // The tree's processes at the termination request (those still running as last seen) and its
  // deadline, as recorded.
  records::DrainingTree recorded;
  std::chrono::steady_clock::time_point deadline;
  // Fired to end the wait before the deadline: the tree is then killed, or left to the next agent.
  CancelSignal wake;
  bool leave = false;
  // Set once the background wait has ended.
  Completion ended;
};

Deployer::Deployer(asio::any_io_executor executor, StatePaths paths, log::Logger logger, Deployments& deployments,
                   releases::ReleaseWorkspace& releases, mise::Toolchain& toolchain, caddy::WebFront& webFront,
                   const confine::Confinement& confinement, fs::path logWriter, std::chrono::milliseconds settleTime,
                   std::chrono::milliseconds startLimit, std::size_t buildLimit, std::uint64_t minFreeDiskMb,
                   std::chrono::milliseconds drainLimit)
    : executor_(std::move(executor)),
      paths_(std::move(paths)),
      logger_(std::move(logger)),
      deployments_(deployments),
      releases_(releases),
      toolchain_(toolchain),
      webFront_(webFront),
      confinement_(confinement),
      logWriter_(std::move(logWriter)),
      settleTime_(settleTime),
      startLimit_(startLimit),
      builds_(buildLimit),
      minFreeDiskMb_(minFreeDiskMb),
      reserve_(paths_),
      drainLimit_(drainLimit) {}

Deployer::~Deployer() {
  for (auto& [projectId, drain] : drains_) {
    drain->leave = true;
    drain->wake.cancel();
  }
}

asio::awaitable<void> Deployer::deploy(records::Project project, std::string commitSha) {
  std::exception_ptr failure;
  try {
    co_await deployOnce(project, commitSha);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // A step that ran out of space has left the live release serving (or put it back): the deploy
  // waits for space like one that found too little before it began.
  if (mustPropagate(failure) || isPostponement(failure) || !files::isOutOfSpace(failure)) {
    std::rethrow_exception(failure);
  }
  std::rethrow_exception(postponed(project, commitSha, freeBytesNow(), failure));
}

asio::awaitable<void> Deployer::deployOnce(records::Project project, std::string commitSha) {
  Release next;
  next.commitSha = std::move(commitSha);
  next.config = project.config;
  const std::string releaseId = releases::toReleaseId(next.commitSha, next.config);
  if (builds_.taken() == builds_.capacity()) {
    logger_.info("⏳ " + project.name + " waits for a build slot (" + std::to_string(builds_.capacity()) +
                 " build(s) at once, " + std::to_string(builds_.waiting() + 1) + " waiting)");
  }
  Slots::Lease buildSlot = co_await builds_.take();
  // Checked once the slot is taken: the builds before it may have used the space up meanwhile.
  checkFloor(project, next.commitSha);

  std::exception_ptr buildFailure;
  try {
    next = co_await build(project, next, releaseId);
  } catch (...) {
    buildFailure = std::current_exception();
  }
  if (buildFailure) {
    if (mustPropagate(buildFailure)) std::rethrow_exception(buildFailure);
    // A build that failed with the disk short of space (a script, Git or a tool install that
    // could not write) failed for the disk's sake: its half-built release goes, so that the space
    // comes back, and it is tried again once there is room.
    const std::uint64_t free = freeBytesNow();
    if (!files::isOutOfSpace(buildFailure) && free >= minFreeDiskMb_ * files::kMebibyte) {
      std::rethrow_exception(buildFailure);
    }
    co_await removeUnrecordedRelease(project.id, releases_.releaseDir(project.id, releaseId));
    std::rethrow_exception(postponed(project, next.commitSha, free, buildFailure));
  }

  const std::optional<records::DeploymentRecord> previous = deployments_.get(project.id);
  // The way back must not wait for mise: while the previous application still serves, the
  // environment it runs with is made ready (once per agent for an application it did not start).
  if (previous) co_await rememberEnvironmentOf(project.id, *previous);
  buildSlot.release();

  // From here until the switch ends, the project serves neither release.
  if (previous) co_await handOver(project.id, *previous);

  Switch switched = co_await switchTo(project.id, next);
  if (!switched.failure) {
    const std::vector<std::string> urls = webFront_.servingUrls(project.id, next.config);
    logger_.success("🌐 " + project.name + " live at " +
                    (urls.empty() ? "(no domains configured)" : joined(urls, ", ")));
    // The record names what runs: a release whose record cannot be written (the disk is full) does
    // not stay live. Any other failed write ends the agent.
    try {
      putOnRecord(project.id, next, switched.process);
    } catch (...) {
      switched.failure = std::current_exception();
    }
    if (switched.failure && mustPropagate(switched.failure)) std::rethrow_exception(switched.failure);
    // A first deploy's site goes with it; a later deploy's is put back with the previous release.
    if (switched.failure && !previous) co_await withdrawSite(project.id);
  }
  if (switched.failure) {
    // The new release never serves: a process of its that started is stopped, and the previous
    // release (stopped by now) is put back, so the project is not down until a later deploy
    // succeeds. A first deploy has nothing to go back to and leaves the project without a record.
    if (switched.process) co_await processes::stopProcess(*switched.process);
    if (!mustPropagate(switched.failure) && previous) co_await rollBack(project, *previous);
    std::rethrow_exception(switched.failure);
  }

  std::vector<std::string> kept{releaseId};
  // A replaced application that still drains runs from its release (the next deploy ends it).
  if (previous && draining(project.id)) kept.push_back(fs::path(previous->releaseDir).filename().string());
  co_await releases_.prune(project.id, std::move(kept));
}

asio::awaitable<Deployer::Release> Deployer::build(records::Project project, Release next, std::string releaseId) {
  next.releaseDir = co_await releases_.ensure(project, next.commitSha, releaseId);
  // Checked before anything runs or is written there.
  next.workingDirectory = workingDirectoryOf(next.releaseDir, next.config.cwd);
  const fs::path buildLog = releases_.buildLogPath(project.id, releaseId);

  logger_.info("🔨 building " + project.name + "@" + next.commitSha + ", logs at " + buildLog.string());
  logger_.info("🧰 setting up tools for " + project.name);
  next.environment = co_await prepareTools(project.id, next.workingDirectory, next.config);

  mise::ProjectScript install;
  install.cwd = next.workingDirectory;
  install.env = next.environment;
  install.logFile = buildLog;
  install.logBound = logBound(project.id, processes::kBuildLogLimits);
  install.project = project;
  install.script = next.config.installScript;
  install.timeout = next.config.installTimeout;
  // One ruleset for both scripts, built from the state directory as it is now.
  install.sandbox = confinement_.forScripts(project.id);
  logger_.info("📦 installing dependencies for " + project.name);
  co_await toolchain_.run(install);

  mise::ProjectScript build = install;
  build.script = next.config.buildScript;
  build.timeout = next.config.buildTimeout;
  logger_.info("🛠 building " + project.name);
  co_await toolchain_.run(std::move(build));
  logger_.success("🛠 build completed for " + project.name);
  co_return next;
}

void Deployer::checkFloor(const records::Project& project, const std::string& commitSha) {
  files::ensureDir(paths_.stateDir());
  const std::uint64_t free = files::freeBytes(paths_.stateDir());
  if (postponementBelowFloor(project.name, commitSha, free, minFreeDiskMb_, paths_.stateDir())) {
    std::rethrow_exception(postponed(project, commitSha, free, nullptr));
  }
  if (const auto earlier = postponed_.find(project.id); earlier != postponed_.end()) {
    logger_.info("▶️ " + project.name + "@" + commitSha + " goes ahead: " +
                 std::to_string(free / files::kMebibyte) + " MiB free under " + paths_.stateDir().string());
    postponed_.erase(earlier);
  }
  if (status_) status_->postponementCleared(project.id);
  reserve_.keep();
}

void Deployer::keepReserve() {
  if (freeBytesNow() >= minFreeDiskMb_ * files::kMebibyte) reserve_.keep();
}

std::uint64_t Deployer::freeBytesNow() const {
  try {
    return files::freeBytes(paths_.stateDir());
  } catch (const std::exception&) {
    // A file system that cannot be asked counts as full.
    return 0;
  }
}

std::exception_ptr Deployer::postponed(const records::Project& project, const std::string& commitSha,
                                       std::uint64_t freeBytes, std::exception_ptr cause) {
  const std::uint64_t freeMiB = freeBytes / files::kMebibyte;
  DeployPostponed postponement(project.name, commitSha, freeMiB, minFreeDiskMb_, paths_.stateDir());
  std::exception_ptr error;
  try {
    if (!cause) throw postponement;
    try {
      std::rethrow_exception(cause);
    } catch (...) {
      std::throw_with_nested(postponement);
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (const auto earlier = postponed_.find(project.id); earlier == postponed_.end() || earlier->second != commitSha) {
    // Once per project and commit: the next passes try again without a word until it goes ahead.
    if (cause) {
      logger_.warn("⏸️ " + std::string(postponement.what()), cause);
    } else {
      logger_.warn("⏸️ " + std::string(postponement.what()));
    }
    postponed_.insert_or_assign(project.id, commitSha);
  }
  if (status_) {
    status_->deployPostponed(project.id, commitSha, freeMiB, minFreeDiskMb_, paths_.stateDir().string());
  }
  return error;
}

asio::awaitable<void> Deployer::removeUnrecordedRelease(std::string projectId, fs::path directory) {
  const std::optional<records::DeploymentRecord> recorded = deployments_.get(projectId);
  if (recorded && fs::path(recorded->releaseDir) == directory) co_return;
  if (!files::dirExists(directory)) co_return;
  std::exception_ptr failure;
  try {
    co_await releases_.removeWorktree(projectId, directory);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && mustPropagate(failure)) std::rethrow_exception(failure);
  if (failure) logger_.error("could not remove the release " + directory.string(), failure);
}

asio::awaitable<void> Deployer::withdrawSite(std::string projectId) {
  std::exception_ptr failure;
  try {
    webFront_.remove(projectId);
    co_await webFront_.reload(projectId);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && mustPropagate(failure)) std::rethrow_exception(failure);
  if (failure) logger_.error("could not remove the site of project " + projectId, failure);
}

asio::awaitable<Deployer::Switch> Deployer::switchTo(std::string projectId, Release release) {
  Switch switched;
  try {
    if (!release.config.isStatic()) {
      switched.process = co_await startApp(projectId, release.config, release.workingDirectory, release.environment);
    } else {
      // A static site runs nothing; whatever an earlier server release of the project left goes,
      // but for a tree that drains.
      co_await processes::stopProjectProcesses(projectId, paths_.projectsDir(), drainingProcesses(projectId));
    }
    co_await switchWebFront(projectId, release.config, release.workingDirectory);
  } catch (...) {
    switched.failure = std::current_exception();
  }
  co_return switched;
}

asio::awaitable<void> Deployer::rollBack(records::Project project, records::DeploymentRecord previous) {
  Release back;
  back.commitSha = previous.commitSha;
  back.config = previous.config;
  back.releaseDir = previous.releaseDir;
  Switch switched;
  try {
    back.workingDirectory = workingDirectoryOf(back.releaseDir, back.config.cwd);
    if (!back.config.isStatic()) {
      // The environment that the previous release ran with, made ready before it was stopped:
      // preparing it only now would keep the project down for as long as mise takes.
      std::optional<mise::ToolEnvironment> remembered =
          rememberedEnvironment(project.id, back.workingDirectory, back.config);
      if (remembered) {
        back.environment = std::move(*remembered);
      } else {
        back.environment = co_await prepareTools(project.id, back.workingDirectory, back.config);
      }
    }
  } catch (...) {
    switched.failure = std::current_exception();
  }
  // The start stops whatever the new release left running first.
  if (!switched.failure) switched = co_await switchTo(project.id, back);
  if (switched.failure && mustPropagate(switched.failure)) std::rethrow_exception(switched.failure);
  if (switched.failure) {
    logger_.error("🚨 failed to put " + project.name + " back on " + back.commitSha, switched.failure);
  } else {
    logger_.warn("⏪ " + project.name + " is back on its previous commit " + back.commitSha);
  }
  // A previous application that started is recorded also when its site could not be reloaded: it
  // runs and its port is where the site already points. Without a process, the next pass restarts it.
  putOnRecord(project.id, std::move(back), switched.process);
}

asio::awaitable<void> Deployer::restart(std::string projectId, records::DeploymentRecord record) {
  if (record.config.isStatic()) co_return;
  Release release;
  release.commitSha = record.commitSha;
  release.config = record.config;
  release.releaseDir = record.releaseDir;
  release.workingDirectory = workingDirectoryOf(release.releaseDir, release.config.cwd);
  release.environment = co_await prepareTools(projectId, release.workingDirectory, release.config);
  const processes::ProcessHandle process =
      co_await startApp(projectId, release.config, release.workingDirectory, release.environment);
  putOnRecord(projectId, std::move(release), process);
}

void Deployer::putOnRecord(const std::string& projectId, Release release,
                           std::optional<processes::ProcessHandle> process) {
  records::DeploymentRecord record;
  record.commitSha = release.commitSha;
  record.config = release.config;
  record.process = process;
  record.releaseDir = release.releaseDir.string();
  if (const auto drain = drains_.find(projectId); drain != drains_.end()) record.draining = drain->second->recorded;
  deployments_.set(projectId, std::move(record));
  // What a running application was started with, for a quick way back to it.
  if (release.config.isStatic()) {
    environments_.erase(projectId);
  } else if (process) {
    environments_.insert_or_assign(
        projectId, RememberedEnvironment{release.workingDirectory, release.config.tools, release.config.useMiseFile,
                                         std::move(release.environment)});
  }
}

asio::awaitable<mise::ToolEnvironment> Deployer::prepareTools(std::string projectId, fs::path workingDirectory,
                                                              records::ProjectConfig config) {
  co_return co_await toolchain_.prepare(std::move(workingDirectory), config.tools, config.useMiseFile,
                                        confinement_.forToolInstall(projectId));
}

processes::LogBound Deployer::logBound(const std::string& projectId, processes::LogLimits limits) const {
  processes::LogBound bound;
  bound.writer = logWriter_;
  bound.limits = limits;
  bound.owner = projectId;
  return bound;
}

asio::awaitable<void> Deployer::rememberEnvironmentOf(std::string projectId, records::DeploymentRecord record) {
  if (record.config.isStatic()) co_return;
  try {
    const fs::path workingDirectory = workingDirectoryOf(record.releaseDir, record.config.cwd);
    if (rememberedEnvironment(projectId, workingDirectory, record.config)) co_return;
    mise::ToolEnvironment environment = co_await prepareTools(projectId, workingDirectory, record.config);
    environments_.insert_or_assign(projectId, RememberedEnvironment{workingDirectory, record.config.tools,
                                                                    record.config.useMiseFile, std::move(environment)});
  } catch (...) {
    // A way back that cannot be prepared now fails, and is logged, if it is ever needed.
    if (mustPropagate(std::current_exception())) throw;
  }
}

std::optional<mise::ToolEnvironment> Deployer::rememberedEnvironment(const std::string& projectId,
                                                                     const fs::path& workingDirectory,
                                                                     const records::ProjectConfig& config) const {
  const auto found = environments_.find(projectId);
  if (found == environments_.end()) return std::nullopt;
  const RememberedEnvironment& remembered = found->second;
  if (remembered.workingDirectory != workingDirectory || remembered.tools != config.tools ||
      remembered.useMiseFile != config.useMiseFile) {
    return std::nullopt;
  }
  return remembered.environment;
}

asio::awaitable<void> Deployer::teardown(std::string projectId) {
  co_await endDrain(projectId);
  if (const auto record = deployments_.get(projectId); record && record->process) {
    co_await processes::stopProcess(*record->process);
  }
  co_await processes::stopProjectProcesses(projectId, paths_.projectsDir());
  // With the applications gone their writers end at the end of their input; one that does not
  // must not write into the directory being removed.
  co_await processes::endLogWriters(projectId);
  webFront_.remove(projectId);
  co_await webFront_.reload(projectId);
  deployments_.remove(projectId);
  environments_.erase(projectId);
  postponed_.erase(projectId);
  co_await releases_.removeAll(projectId);
}

asio::awaitable<void> Deployer::handOver(std::string projectId, records::DeploymentRecord previous) {
  // One drain per project: a tree that still drains from an earlier deploy ends now.
  co_await endDrain(projectId);
  if (!previous.process || !processes::isAlive(*previous.process)) co_return;
  if (drainLimit_ <= std::chrono::milliseconds::zero() || previous.config.isStatic() ||
      previous.config.domains.empty()) {
    // A worker takes no requests to finish, and nothing tells when it has let go of its work.
    co_await processes::stopProcess(*previous.process);
    co_return;
  }

  // The tree as it is now: children that outlive the application's shell are still known, and
  // a pid that the system gives to another process later is not.
  std::vector<processes::ProcessHandle> tree = co_await processes::treeOf(*previous.process);
  if (tree.empty()) co_return;
  const auto terminatedAt = std::chrono::steady_clock::now();
  co_await processes::terminateHandles(tree);
  auto drain = std::make_shared<Drain>(executor_);
  drain->recorded.processes = std::move(tree);
  drain->recorded.until =
      std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()) + drainLimit_;
  drain->deadline = terminatedAt + drainLimit_;
  spawnDrain(projectId, drain);
  const int port = static_cast<int>(previous.config.port.valueOr(0));
  // The drain goes on record with the release that follows (putOnRecord): one write, as before, so a
  // records file that cannot be written ends the agent only once the new release serves.

  // The application lets go of its port when it stops accepting; its requests in flight go on.
  const auto forceAt = terminatedAt + std::min(processes::kForceAfter, drainLimit_);
  for (;;) {
    if (drain->ended.done() || processes::stillRunning(drain->recorded.processes).empty() || portIsFree(port)) {
      co_return;
    }
    if (std::chrono::steady_clock::now() >= forceAt) break;
    co_await pauseFor(kHandOverPollInterval);
  }
  logger_.warn("🔪 the previous application of project " + projectId + " still listened on port " +
               std::to_string(port) + " " + std::to_string(std::min(processes::kForceAfter, drainLimit_).count()) +
               " ms after the termination request, killed it");
  co_await endDrain(projectId);
}

void Deployer::spawnDrain(const std::string& projectId, std::shared_ptr<Drain> drain) {
  drains_.insert_or_assign(projectId, drain);
  auto wait = [](std::shared_ptr<Drain> drain) -> asio::awaitable<bool> {
    std::vector<processes::ProcessHandle> remaining = drain->recorded.processes;
    const PollPredicate ended = [&]() -> asio::awaitable<bool> {
      remaining = processes::stillRunning(std::move(remaining));
      co_return remaining.empty();
    };
    try {
      const bool endedAlready = co_await ended();
      if (!endedAlready) {
        co_await pollUntil(ended, drain->deadline - std::chrono::steady_clock::now(), kDrainPollInterval, drain->wake);
      }
    } catch (const OperationCancelled&) {
      // Ended early: killed now, or left to the next agent.
    }
    if (drain->leave) co_return false;
    const bool killed = !remaining.empty();
    if (killed) co_await processes::killHandles(std::move(remaining));
    co_return killed;
  };
  asio::co_spawn(executor_, wait(drain), [this, projectId, drain](std::exception_ptr failure, bool killed) {
    // A drain that was left belongs to the next agent: its record stays, and the deployer may be
    // gone by now.
    if (!drain->leave) {
      try {
        if (failure) std::rethrow_exception(failure);
        // A drain ended early (a teardown, the next deploy, a port still held) was killed on purpose.
        if (killed && !drain->wake.cancelled()) {
          logger_.warn("🔪 killed what remained of the previous application of project " + projectId +
                       " at the end of its drain");
        }
        if (const auto found = drains_.find(projectId); found != drains_.end() && found->second == drain) {
          drains_.erase(found);
        }
        if (auto record = deployments_.get(projectId); record && record->draining) {
          record->draining.reset();
          deployments_.set(projectId, std::move(*record));
        }
      } catch (const FatalError& fatal) {
        // The store has logged why.
        if (onFatal_) onFatal_(fatal.status());
      } catch (...) {
        logger_.error("🚨 the drain of project " + projectId + " failed", std::current_exception());
      }
    }
    drain->ended.set();
  });
}

asio::awaitable<void> Deployer::endDrain(std::string projectId) {
  const auto found = drains_.find(projectId);
  if (found == drains_.end()) co_return;
  // The copy keeps the drain alive while its end is awaited.
  const std::shared_ptr<Drain> drain = found->second;
  drain->wake.cancel();
  co_await drain->ended.wait();
}

void Deployer::resumeDrains() {
  for (const auto& [projectId, record] : deployments_.all()) {
    if (!record.draining || drains_.contains(projectId)) continue;
    auto drain = std::make_shared<Drain>(executor_);
    drain->recorded = *record.draining;
    drain->deadline = steadyTimeOf(record.draining->until);
    spawnDrain(projectId, std::move(drain));
  }
}

asio::awaitable<void> Deployer::leaveDrains() {
  std::vector<std::shared_ptr<Drain>> left;
  for (auto& [projectId, drain] : drains_) {
    drain->leave = true;
    drain->wake.cancel();
    left.push_back(drain);
  }
  drains_.clear();
  for (const auto& drain : left) co_await drain->ended.wait();
}

std::vector<processes::ProcessHandle> Deployer::drainingProcesses(const std::string& projectId) const {
  const auto found = drains_.find(projectId);
  if (found == drains_.end()) return {};
  return found->second->recorded.processes;
}

asio::awaitable<processes::ProcessHandle> Deployer::startApp(std::string projectId, records::ProjectConfig config,
                                                             fs::path workingDirectory,
                                                             mise::ToolEnvironment toolEnvironment) {
  const fs::path appLog = releases_.appLogPath(projectId);
  const std::string runScript = config.serverSettings()->runScript;
  const double port = config.port.valueOr(0);

  const std::size_t orphans =
      co_await processes::stopProjectProcesses(projectId, paths_.projectsDir(), drainingProcesses(projectId));
  if (orphans > 0) {
    logger_.warn("🧟 stopped " + std::to_string(orphans) + " orphaned process(es) left over from project " +
                 projectId);
  }

  try {
    checkPortFree(static_cast<int>(port));
  } catch (const std::exception&) {
    std::throw_with_nested(std::runtime_error(
        "port " + numberText(port) + " is already in use by another process, cannot launch \"" + runScript + "\""));
  }

  logger_.info("🚀 launching " + runScript + " for " + projectId);
  confine::Sandbox sandbox = confinement_.forApplication(projectId, static_cast<int>(port));
  processes::DetachedStart start;
  start.cwd = workingDirectory;
  start.env = std::move(toolEnvironment);
  for (auto& [name, value] : sandbox.environment) start.env[name] = std::move(value);
  start.env["PORT"] = numberText(port);
  start.env[std::string(processes::kProjectTag)] = projectId;
  start.logFile = appLog;
  start.logBound = logBound(projectId, processes::kAppLogLimits);
  start.script = runScript;
  start.restrictions = std::move(sandbox.restrictions);
  const processes::ProcessHandle handle = processes::spawnDetached(executor_, start);
  const auto startedAt = std::chrono::steady_clock::now();

  std::exception_ptr failure;
  try {
    // An application with domains is only live once it listens; a worker need not.
    if (!config.domains.empty()) co_await awaitListening(handle, static_cast<int>(port), runScript, appLog);
    co_await pauseFor(startedAt + settleTime_ - std::chrono::steady_clock::now());
    if (!processes::isAlive(handle)) throw exitedDuringStartup(runScript, appLog);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // An application that did not start (one that never listens still runs) is not left for a
    // later start to find as an orphan.
    co_await processes::stopProcess(handle);
    std::rethrow_exception(failure);
  }
  logger_.info("🚀 started " + runScript + " (pid " + std::to_string(handle.pid) + ")");
  co_return handle;
}

asio::awaitable<void> Deployer::awaitListening(processes::ProcessHandle handle, int port, std::string runScript,
                                               fs::path appLog) {
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(kLoopbackAddress), static_cast<unsigned short>(port));
  const auto giveUpAt = std::chrono::steady_clock::now() + startLimit_;
  for (;;) {
    asio::ip::tcp::socket probe(executor_);
    const auto [error] = co_await probe.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (!error) co_return;
    if (!processes::isAlive(handle)) throw exitedDuringStartup(runScript, appLog);
    if (std::chrono::steady_clock::now() >= giveUpAt) {
      throw std::runtime_error("\"" + runScript + "\" did not listen on port " + std::to_string(port) + " within " +
                               std::to_string(startLimit_.count()) + " milliseconds. see " + appLog.string());
    }
    co_await pauseFor(kListenPollInterval);
  }
}

void Deployer::configureWebFront(const std::string& projectId, const records::ProjectConfig& config,
                                 const fs::path& workingDirectory) {
  if (const records::StaticSettings* site = config.staticSettings()) {
    webFront_.configureStaticForDomains(projectId, config.domains, staticRootOf(workingDirectory, site->outputDir),
                                        site->isSpa);
  } else {
    webFront_.configureServerForDomains(projectId, config.domains, config.port.valueOr(0));
  }
}

asio::awaitable<void> Deployer::switchWebFront(std::string projectId, records::ProjectConfig config,
                                               fs::path workingDirectory) {
  configureWebFront(projectId, config, workingDirectory);
  // A refused site is put back as it was by the web front, so it fails no later reload.
  co_await webFront_.reload(std::move(projectId));
}

}  // namespace cairnfield::deploy
