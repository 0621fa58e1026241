#include "agent/host/caddy/web_front.hpp"

#include "agent/base/files.hpp"
#include "agent/base/pass_through.hpp"
#include "agent/base/pause_for.hpp"
#include "agent/host/caddy/caddy_assets.hpp"
#include "agent/host/caddy/caddyfile.hpp"
#include "agent/http/http_client.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <stdexcept>
#include <utility>

namespace cairnfield::caddy {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  std::string text;
  for (std::size_t index = 0; index < texts.size(); ++index) {
    if (index > 0) text += separator;
    text += texts[index];
  }
  return text;
}

}  // namespace

WebFrontSettings WebFrontSettings::forAgent(const StatePaths& paths, const BuildSettings& build) {
  WebFrontSettings settings;
  settings.installDir = paths.stateDir() / "caddy";
  settings.caddyVersion = build.caddyVersion;
  settings.releaseBase = build.caddyReleaseBase;
  settings.developmentMode = build.developmentMode();
  settings.platform = host::currentPlatform();
  return settings;
}

WebFront::WebFront(asio::any_io_executor executor, log::Logger logger, installer::Installer& installer,
                   WebFrontSettings settings)
    : executor_(executor),
      logger_(std::move(logger)),
      installer_(installer),
      settings_(std::move(settings)),
      reloadRunner_(executor),
      restartTimer_(executor),
      lifetime_(std::make_shared<int>(0)) {}

WebFront::~WebFront() = default;

std::filesystem::path WebFront::executablePath() const {
  return settings_.installDir / caddyExecutableName(settings_.platform.os);
}

std::filesystem::path WebFront::caddyfilePath() const {
  return settings_.installDir / (settings_.developmentMode ? "Caddyfile.dev" : "Caddyfile");
}

std::filesystem::path WebFront::logPath() const { return settings_.installDir / "caddy.log"; }

std::filesystem::path WebFront::storageRoot() const { return settings_.installDir / "data"; }

std::filesystem::path WebFront::siteFilePath(const std::string& projectId) const {
  return settings_.installDir / "sites" / (projectId + ".caddy");
}

std::string_view WebFront::lineEnd() const { return host::lineEndFor(settings_.platform.os); }

asio::awaitable<std::filesystem::path> WebFront::ensure() {
  const CaddyAsset release = caddyAsset(settings_.platform, settings_.caddyVersion, settings_.releaseBase);
  installer::InstallRequest request;
  request.archiveUrl = release.archiveUrl;
  request.asset = release.asset;
  request.binaryPath = executablePath();
  request.checksumAlgo = "sha512";
  request.checksumUrl = release.checksumUrl;
  request.installDir = settings_.installDir;
  request.label = "caddy " + settings_.caddyVersion;
  co_return co_await installer_.installBinary(std::move(request));
}

void WebFront::writeGlobalCaddyfile() {
  const std::filesystem::path path = caddyfilePath();
  if (files::fileExists(path)) return;
  GlobalCaddyfileSettings global;
  global.developmentMode = settings_.developmentMode;
  global.storageRoot = storageRoot();
  global.logPath = logPath();
  const std::string text = globalCaddyfileText(global, lineEnd());
  files::ensureDir(path.parent_path());
  files::atomic::write(path, text);
  logger_.info("🛜 created caddyfile at " + path.string());
}

std::filesystem::path WebFront::writeSiteFile(const std::string& projectId, std::string_view text) {
  const std::filesystem::path path = siteFilePath(projectId);
  files::ensureDir(path.parent_path());
  files::atomic::write(path, std::string(text) + std::string(lineEnd()));
  logger_.info("wrote caddy site config at " + path.string());
  return path;
}

std::vector<std::string> WebFront::siteAddresses(const std::string& projectId,
                                                 const std::vector<std::string>& domains) {
  if (!settings_.developmentMode) {
    for (const auto& domain : domains) checkSiteAddress(domain);
    logger_.info("🛜 serving " + joined(domains, ", ") + " (https)");
    return domains;
  }
  std::vector<std::string> addresses;
  for (const DevHost& host : devHosts_.assign(projectId, domains)) {
    logger_.info("🛜 " + host.domain + " → http://" + host.name + ":" + std::to_string(kDevHttpPort));
    addresses.push_back("http://" + host.name);
  }
  return addresses;
}

std::optional<std::filesystem::path> WebFront::configureStaticForDomains(const std::string& projectId,
                                                                         const std::vector<std::string>& domains,
                                                                         const std::filesystem::path& rootDir,
                                                                         bool isSpa) {
  if (domains.empty()) {
    remove(projectId);
    return std::nullopt;
  }
  // Refused before any name is given out.
  caddyPath(rootDir.string());
  const std::vector<std::string> addresses = siteAddresses(projectId, domains);
  return writeSiteFile(projectId, staticSiteText(addresses, rootDir, isSpa, lineEnd()));
}

std::optional<std::filesystem::path> WebFront::configureServerForDomains(const std::string& projectId,
                                                                         const std::vector<std::string>& domains,
                                                                         double port) {
  if (domains.empty()) {
    remove(projectId);
    return std::nullopt;
  }
  const std::vector<std::string> addresses = siteAddresses(projectId, domains);
  return writeSiteFile(projectId, serverSiteText(addresses, port, lineEnd()));
}

void WebFront::remove(const std::string& projectId) {
  devHosts_.release(projectId);
  const std::filesystem::path path = siteFilePath(projectId);
  if (!files::fileExists(path)) return;
  std::filesystem::remove(path);
  logger_.info("removed caddy site config at " + path.string());
}

std::vector<std::string> WebFront::servingUrls(const std::string& projectId,
                                               const records::ProjectConfig& config) const {
  std::vector<std::string> urls;
  if (settings_.developmentMode) {
    for (const auto& name : devHosts_.namesOf(projectId)) {
      urls.push_back("http://" + name + ":" + std::to_string(kDevHttpPort));
    }
  } else {
    for (const auto& domain : config.domains) urls.push_back("https://" + domain);
  }
  return urls;
}

asio::awaitable<bool> WebFront::isAdminReachable() {
  http::Request request;
  request.url = "http://" + settings_.adminAddress + "/config/";
  request.headTimeout = kAdminProbeLimit;
  try {
    co_await http::send(std::move(request));
  } catch (const std::exception&) {
    if (mustPropagate(std::current_exception())) throw;
    co_return false;
  }
  co_return true;
}

struct WebFront::SharedReload {
  explicit SharedReload(const asio::any_io_executor& executor) : done(executor) {}
  Completion done;
  std::exception_ptr failure;
  int requests = 0;
  bool started = false;
};

asio::awaitable<void> WebFront::reload() {
  std::shared_ptr<SharedReload> shared = nextReload_;
  if (!shared) {
    shared = nextReload_ = std::make_shared<SharedReload>(executor_);
    static_cast<void>(reloadRunner_.run("reload", [this, shared]() -> asio::awaitable<void> {
      // From here on, requests wait for the reload after this one.
      shared->started = true;
      if (nextReload_ == shared) nextReload_.reset();
      try {
        co_await reloadNow();
      } catch (...) {
        shared->failure = std::current_exception();
      }
      shared->done.set();
    }));
  }
  ++shared->requests;
  co_await shared->done.wait();
  if (!shared->failure) co_return;
  if (shared->requests == 1 || mustPropagate(shared->failure)) std::rethrow_exception(shared->failure);
  co_await reloadRunner_.run("reload", [this] { return reloadNow(); });
}

std::vector<std::string> WebFront::caddyArguments(std::string command) const {
  return {std::move(command), "--config", caddyfilePath().string(), "--adapter", "caddyfile"};
}

asio::awaitable<void> WebFront::reloadNow() {
  if (!files::fileExists(executablePath())) co_await ensure();
  writeGlobalCaddyfile();
  const std::string executable = executablePath().string();
  const std::string caddyfile = caddyfilePath().string();

  std::vector<std::string> validate = caddyArguments("validate");
  exec::RunOptions validateOptions;
  try {
    co_await exec::run(executable, std::move(validate), std::move(validateOptions));
  } catch (const std::exception& error) {
    logger_.error("caddy config validation failed for " + caddyfile, error);
    throw;
  }

  bool running = co_await isAdminReachable();
  if (!running && runningPid_) running = co_await awaitStartingServer();
  if (!running) {
    logger_.info("caddy is not running, starting it now");
    cancelPendingRestart();
    startInBackground();
    co_return;
  }

  std::vector<std::string> reloadArguments = caddyArguments("reload");
  exec::RunOptions reloadOptions;
  try {
    co_await exec::run(executable, std::move(reloadArguments), std::move(reloadOptions));
  } catch (const std::exception& error) {
    logger_.error("failed to reload caddy config from " + caddyfile, error);
    throw;
  }
  logger_.success("reloaded caddy config from " + caddyfile);
}

asio::awaitable<bool> WebFront::awaitStartingServer() {
  if (!runningPid_) co_return false;
  // Each poll asks the admin endpoint; the server's end meanwhile ends the wait as well.
  bool reachable = false;
  const PollPredicate answeredOrEnded = [this, &reachable]() -> asio::awaitable<bool> {
    reachable = co_await isAdminReachable();
    co_return reachable || !runningPid_;
  };
  if (co_await pollUntil(answeredOrEnded, settings_.startupWait, 100ms)) co_return reachable;
  // Time ran out while the server still ran: the poll looks at its limit only before asking and
  // right after a no.
  throw std::runtime_error("caddy (pid " + std::to_string(*runningPid_) + ") does not answer at " +
                           settings_.adminAddress + " although it runs");
}

void WebFront::startInBackground() {
  std::vector<std::string> arguments = caddyArguments("run");
  auto startedPid = std::make_shared<pid_t>(0);
  auto onEnd = [this, lifetime = std::weak_ptr<int>(lifetime_), startedPid](std::optional<exec::CommandError> failure) {
    if (lifetime.expired()) return;
    onServerEnd(*startedPid, std::move(failure));
  };
  try {
    *startedPid = exec::startDetached(executor_, executablePath().string(), std::move(arguments), exec::RunOptions(),
                                      std::move(onEnd));
  } catch (const exec::CommandError& error) {
    onServerEnd(std::nullopt, error);
    return;
  }
  runningPid_ = *startedPid;
  logger_.success("🛜 caddy started in the background, logs at " + logPath().string());
}

void WebFront::onServerEnd(std::optional<pid_t> pid, std::optional<exec::CommandError> failure) {
  if (pid && runningPid_ == pid) runningPid_.reset();
  if (!failure || failure->signal) return;
  const std::string log = logPath().string();
  logger_.error("🛜 🚨 caddy exited unexpectedly. see " + log, *failure);
  if (unexpectedExits_ >= settings_.lastRestartAttempt) {
    logger_.error("🛜 🚨 caddy has continuously failed to boot. please see " + log +
                  ". shutting down cairnfield for now.");
    if (settings_.onFatal) settings_.onFatal(1);
    return;
  }
  ++unexpectedExits_;
  restartPending_ = true;
  const std::uint64_t generation = ++restartGeneration_;
  restartTimer_.expires_after(settings_.restartPause);
  restartTimer_.async_wait(
      [this, lifetime = std::weak_ptr<int>(lifetime_), generation](boost::system::error_code error) {
        if (error || lifetime.expired() || !restartPending_ || generation != restartGeneration_) return;
        restartPending_ = false;
        try {
          startInBackground();
        } catch (const std::exception& failure) {
          logger_.error("🛜 🚨 caddy could not be started again", failure);
        }
      });
}

void WebFront::cancelPendingRestart() {
  if (!restartPending_) return;
  restartPending_ = false;
  ++restartGeneration_;
  restartTimer_.cancel();
}

}  // namespace cairnfield::caddy
