#include "agent/deploy/deployer.hpp"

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

Deployer::Deployer(asio::any_io_executor executor, StatePaths paths, log::Logger logger, Deployments& deployments,
                   releases::ReleaseWorkspace& releases, mise::Toolchain& toolchain, caddy::WebFront& webFront,
                   std::chrono::milliseconds settleTime, std::chrono::milliseconds startLimit, std::size_t buildLimit)
    : executor_(std::move(executor)),
      paths_(std::move(paths)),
      logger_(std::move(logger)),
      deployments_(deployments),
      releases_(releases),
      toolchain_(toolchain),
      webFront_(webFront),
      settleTime_(settleTime),
      startLimit_(startLimit),
      builds_(buildLimit) {}

asio::awaitable<void> Deployer::deploy(records::Project project, std::string commitSha) {
  const records::ProjectConfig config = project.config;
  const std::string releaseId = releases::toReleaseId(commitSha, config);
  if (builds_.taken() == builds_.capacity()) {
    logger_.info("⏳ " + project.name + " waits for a build slot (" + std::to_string(builds_.capacity()) +
                 " build(s) at once, " + std::to_string(builds_.waiting() + 1) + " waiting)");
  }
  Slots::Lease buildSlot = co_await builds_.take();
  const fs::path releaseDir = co_await releases_.ensure(project, commitSha, releaseId);
  // Checked before anything runs or is written there.
  const fs::path workingDirectory = workingDirectoryOf(releaseDir, config.cwd);
  const fs::path buildLog = releases_.buildLogPath(project.id, releaseId);

  logger_.info("🔨 building " + project.name + "@" + commitSha + ", logs at " + buildLog.string());
  logger_.info("🧰 setting up tools for " + project.name);
  mise::ToolEnvironment toolEnvironment =
      co_await toolchain_.prepare(workingDirectory, config.tools, config.useMiseFile);
  mise::ToolEnvironment& liveEnvironment = toolEnvironment;

  mise::ProjectScript install;
  install.cwd = workingDirectory;
  install.env = toolEnvironment;
  install.logFile = buildLog;
  install.project = project;
  install.script = config.installScript;
  install.timeout = config.installTimeout;
  logger_.info("📦 installing dependencies for " + project.name);
  co_await toolchain_.run(install);

  mise::ProjectScript build = install;
  build.script = config.buildScript;
  build.timeout = config.buildTimeout;
  logger_.info("🛠 building " + project.name);
  co_await toolchain_.run(std::move(build));
  logger_.success("🛠 build completed for " + project.name);
  buildSlot.release();

  const std::optional<records::DeploymentRecord> previous = deployments_.get(project.id);
  if (previous && previous->process) co_await processes::stopProcess(*previous->process);

  std::optional<processes::ProcessHandle> process;
  std::exception_ptr failure;
  try {
    if (!config.isStatic()) process = co_await startApp(project.id, config, workingDirectory, toolEnvironment);
    co_await switchWebFront(project.id, config, workingDirectory);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The previous application is stopped by now: the project must not stay down until a later
    // deploy succeeds. A first deploy has nothing to go back to.
    if (!mustPropagate(failure) && previous) co_await rollBack(project, *previous);
    std::rethrow_exception(failure);
  }

  const std::vector<std::string> urls = webFront_.servingUrls(project.id, config);
  logger_.success("🌐 " + project.name + " live at " + (urls.empty() ? "(no domains configured)" : joined(urls, ", ")));

  records::DeploymentRecord record;
  record.commitSha = commitSha;
  record.config = config;
  record.process = process;
  record.releaseDir = releaseDir.string();
  deployments_.set(project.id, std::move(record));
  rememberEnvironment(project.id, workingDirectory, config, std::move(liveEnvironment));

  std::vector<std::string> kept{releaseId};
  co_await releases_.prune(project.id, std::move(kept));
}

asio::awaitable<void> Deployer::rollBack(records::Project project, records::DeploymentRecord previous) {
  std::exception_ptr failure;
  try {
    // Whatever the new release left running, such as an application that never listened.
    co_await processes::stopProjectProcesses(project.id, paths_.projectsDir());
    const fs::path workingDirectory = workingDirectoryOf(previous.releaseDir, previous.config.cwd);
    previous.process.reset();
    if (!previous.config.isStatic()) {
      // The environment that the previous release ran with, when this daemon started it: preparing
      // it again would keep the project down for as long as mise takes.
      std::optional<mise::ToolEnvironment> toolEnvironment =
          rememberedEnvironment(project.id, workingDirectory, previous.config);
      if (!toolEnvironment) {
        toolEnvironment =
            co_await toolchain_.prepare(workingDirectory, previous.config.tools, previous.config.useMiseFile);
      }
      previous.process = co_await startApp(project.id, previous.config, workingDirectory, *toolEnvironment);
      rememberEnvironment(project.id, workingDirectory, previous.config, std::move(*toolEnvironment));
    }
    co_await switchWebFront(project.id, previous.config, workingDirectory);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && mustPropagate(failure)) std::rethrow_exception(failure);
  if (failure) {
    logger_.error("🚨 failed to put " + project.name + " back on " + previous.commitSha, failure);
    // Without a process, the next pass restarts the previous release as a dead application.
    previous.process.reset();
  } else {
    logger_.warn("⏪ " + project.name + " is back on its previous commit " + previous.commitSha);
  }
  deployments_.set(project.id, std::move(previous));
}

asio::awaitable<void> Deployer::restart(std::string projectId, records::DeploymentRecord record) {
  const records::ProjectConfig& config = record.config;
  if (config.isStatic()) co_return;
  const fs::path workingDirectory = workingDirectoryOf(record.releaseDir, config.cwd);
  mise::ToolEnvironment toolEnvironment =
      co_await toolchain_.prepare(workingDirectory, config.tools, config.useMiseFile);
  record.process = co_await startApp(projectId, config, workingDirectory, toolEnvironment);
  deployments_.set(projectId, record);
  rememberEnvironment(projectId, workingDirectory, config, std::move(toolEnvironment));
}

void Deployer::rememberEnvironment(const std::string& projectId, const fs::path& workingDirectory,
                                   const records::ProjectConfig& config, mise::ToolEnvironment environment) {
  if (config.isStatic()) {
    environments_.erase(projectId);
    return;
  }
  environments_.insert_or_assign(
      projectId, RememberedEnvironment{workingDirectory, config.tools, config.useMiseFile, std::move(environment)});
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
  if (const auto record = deployments_.get(projectId); record && record->process) {
    co_await processes::stopProcess(*record->process);
  }
  co_await processes::stopProjectProcesses(projectId, paths_.projectsDir());
  webFront_.remove(projectId);
  co_await webFront_.reload();
  deployments_.remove(projectId);
  environments_.erase(projectId);
  co_await releases_.removeAll(projectId);
}

asio::awaitable<processes::ProcessHandle> Deployer::startApp(std::string projectId, records::ProjectConfig config,
                                                             fs::path workingDirectory,
                                                             mise::ToolEnvironment toolEnvironment) {
  const fs::path appLog = releases_.appLogPath(projectId);
  const std::string runScript = config.serverSettings()->runScript;
  const double port = config.port.valueOr(0);

  const std::size_t orphans = co_await processes::stopProjectProcesses(projectId, paths_.projectsDir());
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
  processes::DetachedStart start;
  start.cwd = workingDirectory;
  start.env = std::move(toolEnvironment);
  start.env["PORT"] = numberText(port);
  start.env[std::string(processes::kProjectTag)] = projectId;
  start.logFile = appLog;
  start.script = runScript;
  const processes::ProcessHandle handle = processes::spawnDetached(executor_, start);
  const auto startedAt = std::chrono::steady_clock::now();

  // An application with domains is only live once it listens; a worker need not.
  if (!config.domains.empty()) co_await awaitListening(handle, static_cast<int>(port), runScript, appLog);

  co_await pauseFor(startedAt + settleTime_ - std::chrono::steady_clock::now());

  if (!processes::isAlive(handle)) throw exitedDuringStartup(runScript, appLog);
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
  const fs::path siteFile = webFront_.siteFilePath(projectId);
  std::optional<std::string> previousSite;
  if (files::fileExists(siteFile)) previousSite = files::readText(siteFile);

  configureWebFront(projectId, config, workingDirectory);
  std::exception_ptr failure;
  try {
    co_await webFront_.reload();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;

  // A site file that the web server refuses would fail every later reload, of every project:
  // the project's previous site goes back in place before the error goes on.
  try {
    if (previousSite) {
      files::atomic::write(siteFile, *previousSite);
    } else {
      fs::remove(siteFile);
    }
  } catch (const std::exception& error) {
    logger_.error("🚨 failed to restore the caddy site config at " + siteFile.string(), error);
  }
  std::rethrow_exception(failure);
}

}  // namespace cairnfield::deploy
