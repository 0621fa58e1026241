/*
 * Keeps a Caddy server running and its configuration in step with the sites of the projects.
 * Configuring or removing a site records a change in prepared_; `reload(projectId)` then moves it
 * into a reload shared with other requests, which writes the site files, has Caddy validate and
 * load them, and puts the former files and names back for changes that failed. loaded_ holds the
 * last text known to be served for a project, and both the search for a refused site and the
 * putting back rely on it. A server that does not answer is started detached, and unexpected exits
 * lead to a limited number of timed restarts.
 */
#include "agent/host/caddy/web_front.hpp"

#include "agent/base/deadline.hpp"
#include "agent/base/files.hpp"
#include "agent/base/json.hpp"
#include "agent/base/pass_through.hpp"
#include "agent/base/pause_for.hpp"
#include "agent/host/caddy/admin_endpoint.hpp"
#include "agent/host/caddy/caddy_assets.hpp"
#include "agent/host/caddy/caddyfile.hpp"
#include "agent/http/http_client.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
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

// lifetime_ is a token without meaning of its own: callbacks that may run after this object is
// gone hold a weak pointer to it and return early once it has expired.
WebFront::WebFront(asio::any_io_executor executor, log::Logger logger, installer::Installer& installer,
                   WebFrontSettings settings)
    : executor_(executor),
      logger_(std::move(logger)),
      installer_(installer),
      settings_(std::move(settings)),
      reloadRunner_(executor),
      restartTimer_(executor),
      lifetime_(std::make_shared<int>(0)) {
  if (settings_.adminAddress.empty()) settings_.adminAddress = adminAddressFor(settings_.installDir);
}

WebFront::~WebFront() = default;

std::filesystem::path WebFront::executablePath() const {
  return settings_.installDir / caddyExecutableName(settings_.platform.os);
}

// Each mode has its own file name, so switching modes in one install directory does not overwrite
// the other mode's Caddyfile.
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

GlobalCaddyfileSettings WebFront::globalSettings() const {
  GlobalCaddyfileSettings global;
  global.developmentMode = settings_.developmentMode;
  global.storageRoot = storageRoot();
  global.logPath = logPath();
  global.adminAddress = settings_.adminAddress;
  return global;
}

// Creates the global Caddyfile when there is none. An existing file is replaced only when it
// matches the unrolled text exactly, so edits made by hand survive.
void WebFront::writeGlobalCaddyfile() {
  const std::filesystem::path path = caddyfilePath();
  const GlobalCaddyfileSettings global = globalSettings();
  const std::string text = globalCaddyfileText(global, lineEnd());
  if (files::fileExists(path)) {
    // The file of an agent from before Caddy's log was rolled: its endpoint stays where it is,
    // so the current text simply takes its place for the next reload.
    if (files::readText(path) != unrolledGlobalCaddyfileText(global, lineEnd())) return;
    files::atomic::write(path, text);
    logger_.info("🛜 updated caddyfile at " + path.string() + " to roll caddy's log");
    return;
  }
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

// In development mode this changes state: `assign` releases the project's current names and hands
// out new ones, so a caller that may need to go back must read the old names first.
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

// Prepares the change without writing the site file; that happens in the reload that takes the
// change. The returned path may therefore name a file that does not exist yet.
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
  // Read before siteAddresses, whose `assign` drops these names; afterwards there would be nothing
  // left to restore.
  std::vector<std::string> previousNames = devHosts_.namesOf(projectId);
  const std::vector<std::string> addresses = siteAddresses(projectId, domains);
  prepare(projectId, staticSiteText(addresses, rootDir, isSpa, lineEnd()), std::move(previousNames));
  return siteFilePath(projectId);
}

// Follows the same order as the static variant: old names first, then new addresses, then the
// prepared text.
std::optional<std::filesystem::path> WebFront::configureServerForDomains(const std::string& projectId,
                                                                         const std::vector<std::string>& domains,
                                                                         double port) {
  if (domains.empty()) {
    remove(projectId);
    return std::nullopt;
  }
  std::vector<std::string> previousNames = devHosts_.namesOf(projectId);
  const std::vector<std::string> addresses = siteAddresses(projectId, domains);
  prepare(projectId, serverSiteText(addresses, port, lineEnd()), std::move(previousNames));
  return siteFilePath(projectId);
}

// The names are free for other projects at once, before Caddy has dropped the site. If the reload
// fails, `restore` gives back those that nobody took meanwhile.
void WebFront::remove(const std::string& projectId) {
  std::vector<std::string> previousNames = devHosts_.namesOf(projectId);
  devHosts_.release(projectId);
  prepare(projectId, std::nullopt, std::move(previousNames));
}

// Records the wanted state of a site, where no text means that its file is to go. A later call for
// the same project replaces the text of a change still waiting.
void WebFront::prepare(const std::string& projectId, std::optional<std::string> text,
                       std::vector<std::string> previousNames) {
  // Added here so that the text equals, byte for byte, what putSite writes and loadedSite reads
  // back; the comparison in `reload(projectId)` depends on that.
  if (text) *text += lineEnd();
  // What Caddy serves now is read before anything is written for the project.
  static_cast<void>(loadedSite(projectId));
  // If a project goes from name A to B and then to C with no reload between, the entry from the
  // first call stays and still holds A, the name to return to.
  const auto [entry, added] = prepared_.try_emplace(projectId);
  entry->second.projectId = projectId;
  entry->second.text = std::move(text);
  // A change prepared over one that was never loaded gives back the names held before both.
  if (added) entry->second.previousNames = std::move(previousNames);
}

// The outer optional is empty when no change waits; the inner one is empty when the waiting change
// removes the site.
std::optional<std::optional<std::string>> WebFront::preparedSite(const std::string& projectId) const {
  const auto found = prepared_.find(projectId);
  if (found == prepared_.end()) return std::nullopt;
  return found->second.text;
}

// The first call for a project takes the file on disk as what Caddy serves, and a missing file as
// no site. Later calls answer from loaded_, so the first one has to come before putSite touches
// the file, or the new text would pass for the loaded one.
const std::optional<std::string>& WebFront::loadedSite(const std::string& projectId) {
  const auto found = loaded_.find(projectId);
  if (found != loaded_.end()) return found->second;
  const std::filesystem::path path = siteFilePath(projectId);
  std::optional<std::string> text;
  if (files::fileExists(path)) text = files::readText(path);
  return loaded_.emplace(projectId, std::move(text)).first->second;
}

// Brings the file to the given state and returns whether the disk had to change, which callers use
// to log real changes alone. No text removes the file.
bool WebFront::putSite(const std::string& projectId, const std::optional<std::string>& text) {
  const std::filesystem::path path = siteFilePath(projectId);
  const bool exists = files::fileExists(path);
  if (!text) {
    if (!exists) return false;
    std::filesystem::remove(path);
    return true;
  }
  if (exists && files::readText(path) == *text) return false;
  files::ensureDir(path.parent_path());
  files::atomic::write(path, *text);
  return true;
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

// The file sits in the same directory as the Caddyfile, so taking it over is a plain rename that
// replaces the old file.
std::filesystem::path WebFront::updatedCaddyfilePath() const { return caddyfilePath().string() + ".next"; }

void WebFront::takeUpdatedCaddyfile() {
  std::filesystem::rename(updatedCaddyfilePath(), caddyfilePath());
  logger_.info("🛜 updated caddyfile at " + caddyfilePath().string() + ": caddy's admin endpoint is now " +
               settings_.adminAddress);
}

// Finding the address can itself run Caddy, so that step is guarded as well. Failures count as
// unreachable, except those that mustPropagate picks out.
asio::awaitable<bool> WebFront::isAdminReachable() {
  std::string address;
  try {
    address = co_await adminAddressInUse();
  } catch (const std::exception&) {
    // A file that `caddy adapt` refuses leaves nothing to ask; validation reports it.
    if (mustPropagate(std::current_exception())) throw;
    co_return false;
  }
  co_return co_await answersAt(std::move(address));
}

// Any response counts as an answer, as the status is not looked at; kAdminProbeLimit bounds the
// wait for the response head.
asio::awaitable<bool> WebFront::answersAt(std::string address) {
  try {
    http::Request request = adminRequest(address, "/config/");
    request.headTimeout = kAdminProbeLimit;
    co_await http::send(std::move(request));
  } catch (const std::exception&) {
    if (mustPropagate(std::current_exception())) throw;
    co_return false;
  }
  co_return true;
}

// Finds where a running Caddy listens according to the Caddyfile on disk. Texts that an agent
// wrote are recognised by exact comparison and need no process; for others Caddy itself translates
// the file to JSON and the endpoint is read from there.
asio::awaitable<std::string> WebFront::adminAddressInUse() {
  const std::filesystem::path path = caddyfilePath();
  if (!files::fileExists(path)) co_return settings_.adminAddress;
  std::string text = files::readText(path);
  const GlobalCaddyfileSettings global = globalSettings();
  // An earlier agent's file is brought up to date by the next reload, which moves the endpoint.
  if (text == globalCaddyfileText(global, lineEnd()) || text == unrolledGlobalCaddyfileText(global, lineEnd()) ||
      text == earlierGlobalCaddyfileText(global, lineEnd())) {
    co_return settings_.adminAddress;
  }
  // The answer is kept together with the text it came from, so an unchanged file is not adapted
  // again on each poll, and an edited one is.
  if (handWritten_ && handWritten_->text == text) co_return handWritten_->adminAddress;

  std::vector<std::string> adapt{"adapt", "--config", path.string(), "--adapter", "caddyfile"};
  const exec::RunResult adapted = co_await exec::run(executablePath().string(), std::move(adapt), exec::RunOptions());
  const Json config = parseJson(adapted.stdout);
  // Later sources win: Caddy's default, then a non-empty CADDY_ADMIN, then `admin.listen` from the
  // file.
  std::string address(kDefaultAdminAddress);
  const char* fromEnvironment = std::getenv("CADDY_ADMIN");
  if (fromEnvironment != nullptr && *fromEnvironment != '\0') address = fromEnvironment;
  if (const auto admin = config.find("admin"); admin != config.end() && admin->is_object()) {
    if (const auto listen = admin->find("listen"); listen != admin->end() && listen->is_string()) {
      address = listen->get<std::string>();
    }
  }
  if (!isUnixAddress(address)) {
    logger_.warn("🛜 the caddyfile at " + path.string() + " is not the one cairnfield writes, and keeps caddy's " +
                 "admin endpoint at " + address + ", where every local process can reach it (`admin " +
                 settings_.adminAddress + "` in its global options moves it)");
  }
  handWritten_ = HandWritten{std::move(text), address};
  co_return address;
}

// Tells whether the server at the earlier TCP endpoint belongs to this install directory. Another
// Caddy on the machine may listen there, so its storage root has to equal ours before a
// configuration is sent to it.
asio::awaitable<bool> WebFront::isEarlierAgentsCaddy() {
  // One limit covers both the request and the reading of the body.
  Deadline limit(executor_, kAdminProbeLimit);
  try {
    http::Request request = adminRequest(settings_.earlierAdminAddress, "/config/");
    request.cancel = limit.signal();
    http::Response response = co_await http::send(std::move(request));
    const std::string body = co_await response.text();
    if (response.status() != 200) co_return false;
    const Json config = parseJson(body);
    const auto storage = config.find("storage");
    if (storage == config.end() || !storage->is_object()) co_return false;
    const auto root = storage->find("root");
    if (root == storage->end() || !root->is_string()) co_return false;
    // The Caddyfile writes paths with forward slashes.
    std::string ours = storageRoot().string();
    std::ranges::replace(ours, '\\', '/');
    co_return root->get<std::string>() == ours;
  } catch (const std::exception&) {
    // When our own limit ran out the answer is simply no, even if the resulting error is one that
    // mustPropagate would pass on.
    if (!limit.expired() && mustPropagate(std::current_exception())) throw;
    co_return false;
  }
}

// One round of reloading, kept alive by the requests waiting on it. changes, failures and
// announced run in parallel: an index names the same request in all three, so they must grow
// together.
struct WebFront::SharedReload {
  explicit SharedReload(const asio::any_io_executor& executor) : done(executor) {}
  Completion done;
  // The site changes of the requests that share the reload, one per project, and the failure
  // of each once it is known.
  std::vector<SiteChange> changes;
  std::vector<std::exception_ptr> failures;
  // Whether each change was announced as written.
  std::vector<bool> announced;
  // Requests without a change of their own, and what they come to: the first failure unless
  // some attempt loaded a configuration.
  int plainRequests = 0;
  std::exception_ptr plainFailure;
  bool loadedOnce = false;
  // A failure that no site explains, which ends the attempts of this reload.
  std::exception_ptr broken;
};

// Returns the round that is still open to new requests, or schedules one. The round is closed
// before runShared starts, because runShared fixes its list of changes at the beginning and would
// not attempt one added later.
std::shared_ptr<WebFront::SharedReload> WebFront::joinNextReload() {
  if (nextReload_) return nextReload_;
  auto shared = nextReload_ = std::make_shared<SharedReload>(executor_);
  static_cast<void>(reloadRunner_.run("reload", [this, shared]() -> asio::awaitable<void> {
    // From here on, requests wait for the reload after this one.
    if (nextReload_ == shared) nextReload_.reset();
    try {
      co_await runShared(shared);
    } catch (...) {
      // runShared keeps its failures per request; only a cancellation of the loop ends up here.
      shared->plainFailure = std::current_exception();
      // Requests that already have a failure of their own keep it.
      for (auto& failure : shared->failures) {
        if (!failure) failure = shared->plainFailure;
      }
    }
    // Reached on success and on failure alike; without it the requests would wait forever.
    shared->done.set();
  }));
  return shared;
}

asio::awaitable<void> WebFront::reload() {
  std::shared_ptr<SharedReload> shared = joinNextReload();
  ++shared->plainRequests;
  co_await shared->done.wait();
  if (shared->plainFailure) std::rethrow_exception(shared->plainFailure);
}

// Loads what is prepared for the project, and returns early when nothing is and Caddy answers.
// Before the first successful load by this object an answer is not enough, since that server may
// have been loaded with something else.
asio::awaitable<void> WebFront::reload(std::string projectId) {
  auto prepared = prepared_.find(projectId);
  // Preparing the text that is already served is no change, so the entry is dropped and the
  // request goes on like one without a change.
  if (prepared != prepared_.end() && prepared->second.text == loadedSite(projectId)) {
    prepared_.erase(prepared);
    prepared = prepared_.end();
  }
  // Nothing new for the project: a server that answers serves its site already.
  if (prepared == prepared_.end() && everLoaded_ && co_await isAdminReachable()) co_return;

  std::shared_ptr<SharedReload> shared = joinNextReload();
  if (prepared == prepared_.end()) {
    ++shared->plainRequests;
    co_await shared->done.wait();
    if (shared->plainFailure) std::rethrow_exception(shared->plainFailure);
    co_return;
  }
  // Taken out of prepared_ before waiting, so a site configured during this reload gets an entry
  // of its own, with its own names to go back to.
  SiteChange change = std::move(prepared->second);
  prepared_.erase(prepared);
  // The index is remembered, not a reference, because the vectors may still grow and move while
  // others join.
  const std::size_t index = shared->changes.size();
  shared->changes.push_back(std::move(change));
  shared->failures.emplace_back();
  shared->announced.push_back(false);
  co_await shared->done.wait();
  if (shared->failures[index]) std::rethrow_exception(shared->failures[index]);
}

// Tries all changes at once, which is the usual and cheapest case, and looks for the culprits when
// Caddy refuses the mixture. Failures are stored per request and not thrown, so one bad site does
// not fail the others.
asio::awaitable<void> WebFront::runShared(std::shared_ptr<SharedReload> shared) {
  std::vector<std::size_t> all(shared->changes.size());
  for (std::size_t index = 0; index < all.size(); ++index) all[index] = index;

  const Attempt together = co_await attempt(*shared, all);
  if (!together.failure) {
    shared->loadedOnce = true;
  } else if (!together.refused || all.size() < 2) {
    // Nothing can be narrowed down here: either the failure was not a refusal of the
    // configuration, or there are fewer than two changes to tell apart.
    logFailure(together);
    for (auto& failure : shared->failures) failure = together.failure;
  } else {
    logger_.info("🛜 caddy refused the sites of " + std::to_string(all.size()) +
                 " projects loaded together; loading them apart");
    // When the sites that Caddy served before are refused too, no change explains the refusal.
    const Attempt before = co_await attempt(*shared, {});
    // The attempt without any change failed too, so the requests get the failure of the joint
    // attempt.
    if (before.failure) {
      logFailure(together);
      for (auto& failure : shared->failures) failure = together.failure;
    } else {
      shared->loadedOnce = true;
      co_await loadApart(*shared, std::move(all));
    }
  }
  // Plain requests ask only that Caddy runs with a valid configuration, so a refused site does not
  // fail them once some attempt has loaded.
  if (!shared->loadedOnce) shared->plainFailure = together.failure;

  // A refused change leaves the site and the names as they were.
  for (std::size_t index = 0; index < shared->changes.size(); ++index) {
    const SiteChange& change = shared->changes[index];
    if (!shared->failures[index]) {
      // Recorded here for changes that loaded together; for those loaded apart it repeats what
      // loadApart has set.
      loaded_[change.projectId] = change.text;
      continue;
    }
    devHosts_.restore(change.projectId, change.previousNames);
    try {
      // The last attempt may have left the refused text on disk, where a later reload would pick
      // it up again. An error here is logged and the loop goes on, so the remaining sites are
      // still put back.
      if (putSite(change.projectId, loadedSite(change.projectId))) {
        logger_.info("🛜 put the previous caddy site config back at " + siteFilePath(change.projectId).string());
      }
    } catch (const std::exception& error) {
      logger_.error("🚨 failed to restore the caddy site config at " + siteFilePath(change.projectId).string(), error);
    }
  }
}

// Finds the refused changes by halving. With changes 0 to 3 and 2 at fault, the group of four is
// refused, 0 and 1 load, 2 and 3 are refused, 2 fails alone and 3 loads. Changes that load with a
// smaller group stay loaded while the rest are tried.
asio::awaitable<void> WebFront::loadApart(SharedReload& shared, std::vector<std::size_t> indices) {
  if (indices.empty()) co_return;
  // After a failure that is no refusal, further attempts are pointless and the remaining changes
  // share it.
  if (shared.broken) {
    for (const std::size_t index : indices) shared.failures[index] = shared.broken;
    co_return;
  }
  const Attempt apart = co_await attempt(shared, indices);
  if (!apart.failure) {
    // Must happen before the next group is tried: `attempt` writes the loaded text for sites
    // outside its group and would otherwise take these changes back.
    for (const std::size_t index : indices) loaded_[shared.changes[index].projectId] = shared.changes[index].text;
    co_return;
  }
  if (!apart.refused || indices.size() == 1) {
    logFailure(apart);
    if (!apart.refused) shared.broken = apart.failure;
    for (const std::size_t index : indices) shared.failures[index] = apart.failure;
    co_return;
  }
  // At least two indices remain here, so neither half is empty and the recursion ends; three are
  // split into one and two. The second half is copied out before `erase` invalidates `middle`.
  const auto middle = indices.begin() + static_cast<std::ptrdiff_t>(indices.size() / 2);
  std::vector<std::size_t> second(middle, indices.end());
  indices.erase(middle, indices.end());
  co_await loadApart(shared, std::move(indices));
  co_await loadApart(shared, std::move(second));
}

// Puts every site of the round into a definite state, the new text for the given indices and the
// loaded text for the others, and then reloads. Leftovers of an earlier attempt thus cannot
// influence this one. Failures come back in the result, not as exceptions.
asio::awaitable<WebFront::Attempt> WebFront::attempt(SharedReload& shared, const std::vector<std::size_t>& indices) {
  Attempt result;
  try {
    for (std::size_t index = 0; index < shared.changes.size(); ++index) {
      const SiteChange& change = shared.changes[index];
      const bool wanted = std::ranges::find(indices, index) != indices.end();
      const bool written = putSite(change.projectId, wanted ? change.text : loadedSite(change.projectId));
      // A site can be written several times while groups are split; it is announced on the first
      // try alone.
      if (!wanted || shared.announced[index]) continue;
      shared.announced[index] = true;
      const std::string path = siteFilePath(change.projectId).string();
      if (written && change.text) logger_.info("wrote caddy site config at " + path);
      if (written && !change.text) logger_.info("removed caddy site config at " + path);
    }
    co_await reloadNow(result);
    everLoaded_ = true;
  } catch (...) {
    result.failure = std::current_exception();
    // Such a failure says nothing about the sites, so it must not set off a search among them.
    if (mustPropagate(result.failure)) result.refused = false;
  }
  co_return result;
}

// Logs refusals by Caddy only; other failures still reach the waiting requests through their
// exceptions.
void WebFront::logFailure(const Attempt& attempt) const {
  if (!attempt.refused) return;
  const std::string caddyfile = caddyfilePath().string();
  if (attempt.validation) {
    logger_.error("caddy config validation failed for " + caddyfile, attempt.failure);
  } else {
    logger_.error("failed to reload caddy config from " + caddyfile, attempt.failure);
  }
}

std::vector<std::string> WebFront::caddyArguments(std::string command) const {
  return caddyArguments(std::move(command), caddyfilePath());
}

std::vector<std::string> WebFront::caddyArguments(std::string command, const std::filesystem::path& config) const {
  return {std::move(command), "--config", config.string(), "--adapter", "caddyfile"};
}

// Validates the configuration, then either hands it to a running Caddy or starts one. The flags
// are set on the caller's Attempt before rethrowing, since a returned result would be lost with
// the exception.
asio::awaitable<void> WebFront::reloadNow(Attempt& attempt) {
  if (!files::fileExists(executablePath())) co_await ensure();
  writeGlobalCaddyfile();
  const std::string executable = executablePath().string();
  const std::string caddyfile = caddyfilePath().string();

  // An earlier agent's global Caddyfile left the admin endpoint on TCP. The updated text waits
  // beside it until Caddy has taken it in: an agent that ends in between finds the earlier file,
  // and so the Caddy still listening there, the next time.
  const GlobalCaddyfileSettings global = globalSettings();
  const bool moving = files::readText(caddyfilePath()) == earlierGlobalCaddyfileText(global, lineEnd());
  std::filesystem::path config = caddyfilePath();
  if (moving) {
    config = updatedCaddyfilePath();
    files::atomic::write(config, globalCaddyfileText(global, lineEnd()));
  }

  std::vector<std::string> validate = caddyArguments("validate", config);
  try {
    // Done before looking for a server, so a bad configuration neither starts a process nor
    // reaches a running one.
    co_await exec::run(executable, std::move(validate), exec::RunOptions());
  } catch (const exec::CommandError&) {
    attempt.refused = attempt.validation = true;
    throw;
  }

  std::string address = settings_.adminAddress;
  // While moving, the new address is asked first: a Caddy that took the updated text before the
  // file was renamed already listens there.
  if (!moving) address = co_await adminAddressInUse();
  bool running = co_await answersAt(address);
  // `caddy reload` posts to the endpoint that the new configuration names, unless told otherwise:
  // the earlier agent's Caddy takes it at the earlier endpoint and moves its own there.
  std::vector<std::string> through;
  if (!running && moving && co_await isEarlierAgentsCaddy()) {
    running = true;
    through = {"--address", settings_.earlierAdminAddress};
  }
  // A server started by this object may still be booting; starting a second beside it has to be
  // avoided.
  if (!running && runningPid_) running = co_await awaitStartingServer();
  if (!running) {
    // The rename comes before the start because `run` is given the regular Caddyfile path, which
    // would otherwise still hold the earlier text.
    if (moving) takeUpdatedCaddyfile();
    logger_.info("caddy is not running, starting it now");
    // A restart timer still pending would start a second server next to this one.
    cancelPendingRestart();
    startInBackground();
    // The attempt counts as loaded once the process has started; an exit soon afterwards is dealt
    // with by onServerEnd.
    co_return;
  }

  std::vector<std::string> reloadArguments = caddyArguments("reload", config);
  reloadArguments.insert(reloadArguments.end(), through.begin(), through.end());
  try {
    co_await exec::run(executable, std::move(reloadArguments), exec::RunOptions());
  } catch (const exec::CommandError&) {
    attempt.refused = true;
    throw;
  }
  // Renamed only after Caddy accepted the text; a refusal leaves the earlier file in place, and
  // the next reload tries the move again.
  if (moving) takeUpdatedCaddyfile();
  logger_.success("reloaded caddy config from " + caddyfile);
}

// Returns true once the server answers and false when it ended first, in which case the caller
// starts a new one. A server that keeps running without answering is an error.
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
  const pid_t pid = *runningPid_;
  const std::string address = co_await adminAddressInUse();
  // This is not a CommandError, so reloadNow does not mark it as a refusal and no search among the
  // sites follows.
  throw std::runtime_error("caddy (pid " + std::to_string(pid) + ") does not answer at " + address +
                           " although it runs");
}

// The callback is built before the pid is known, so both share a cell that is filled when
// startDetached returns.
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
    // A start that fails outright takes the same path as a crash, without a pid, and so counts
    // towards the restart limit.
    onServerEnd(std::nullopt, error);
    return;
  }
  runningPid_ = *startedPid;
  logger_.success("🛜 caddy started in the background, logs at " + logPath().string());
}

void WebFront::onServerEnd(std::optional<pid_t> pid, std::optional<exec::CommandError> failure) {
  // The end of an older process, reported late, must not clear the pid of the server that replaced
  // it.
  if (pid && runningPid_ == pid) runningPid_.reset();
  // An end without a failure, or one that carries a signal, is not treated as a crash and leads to
  // no restart.
  if (!failure || failure->signal) return;
  const std::string log = logPath().string();
  logger_.error("🛜 🚨 caddy exited unexpectedly. see " + log, *failure);
  // With lastRestartAttempt at 3 and the count at 0, three exits each schedule a restart and the
  // fourth calls onFatal.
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
        // Cancelling a timer cannot recall a handler that is already queued, and that one arrives
        // without an error. The pending flag and the generation catch it, also when a newer
        // restart has been scheduled since.
        if (error || lifetime.expired() || !restartPending_ || generation != restartGeneration_) return;
        restartPending_ = false;
        try {
          startInBackground();
        } catch (const std::exception& failure) {
          logger_.error("🛜 🚨 caddy could not be started again", failure);
        }
      });
}

// Raises the generation as well as cancelling the timer, so a handler already on its way finds
// itself outdated.
void WebFront::cancelPendingRestart() {
  if (!restartPending_) return;
  restartPending_ = false;
  ++restartGeneration_;
  restartTimer_.cancel();
}

}  // namespace cairnfield::caddy
