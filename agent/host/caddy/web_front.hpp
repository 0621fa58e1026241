#pragma once
// The web front: the Caddy web server through which every project is reached. The agent
// installs it into its state directory, configures it with one global Caddyfile and one site
// file per project, validates and reloads that configuration, and runs the server in the
// background, where it outlives the agent; a server that the agent started is restarted after
// a crash. In development mode every domain is served over plain HTTP on port 8080 under a
// name below `.localhost`. Caddy takes its configuration at an admin endpoint on an abstract unix
// socket of the agent's own (admin_endpoint.hpp); a Caddy that an earlier agent left with its
// endpoint on TCP port 2019 is moved there by the first reload, without a pause in serving.

#include "agent/base/keyed_runner.hpp"
#include "agent/base/process_exit.hpp"
#include "agent/exec/command_runner.hpp"
#include "agent/host/caddy/dev_hosts.hpp"
#include "agent/host/installer/installer.hpp"
#include "agent/log/logger.hpp"
#include "agent/platform/platform.hpp"
#include "agent/records/project_config.hpp"
#include "agent/state/build_settings.hpp"
#include "agent/state/state_paths.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cairnfield::caddy {

struct GlobalCaddyfileSettings;

// The port on which development mode serves plain HTTP.
inline constexpr int kDevHttpPort = 8080;
// How long the admin probe waits for a reply.
inline constexpr std::chrono::milliseconds kAdminProbeLimit{1000};
// The pause before a crashed web server is started again.
inline constexpr std::chrono::milliseconds kRestartPause{5000};
// The attempt number of the last start after crashes (the first start is attempt 0).
inline constexpr int kLastRestartAttempt = 10;

// Where the web front keeps its files, what it downloads, and how it watches the server.
struct WebFrontSettings {
  WebFrontSettings() = default;

  // The web server's directory (`caddy` in the state directory): executable, Caddyfile,
  // `caddy.log`, `sites` and the storage root `data`.
  std::filesystem::path installDir;
  // The version to download, without a leading "v".
  std::string caddyVersion;
  // Where the releases are published.
  std::string releaseBase;
  // Plain HTTP on port 8080 under `.localhost` names, fixed for the life of the agent.
  bool developmentMode = false;
  // Selects the download, the executable's name and the line ends of the files.
  host::Platform platform;
  // The admin endpoint that the agent's global Caddyfile gives the server, as a Caddy network
  // address; empty: adminAddressFor(installDir).
  std::string adminAddress;
  // Where the admin endpoint of a server that an earlier agent started answers: Caddy's default,
  // which the earlier global Caddyfile left in place.
  std::string earlierAdminAddress = "127.0.0.1:2019";
  // The pause before a crashed server is started again.
  std::chrono::milliseconds restartPause = kRestartPause;
  // The attempt number of the last start after crashes; one more crash is fatal (onFatal).
  int lastRestartAttempt = kLastRestartAttempt;
  // Called with status 1 once the server has crashed after the last restart attempt; it is not
  // started again. The agent's composition root ends the process there.
  FatalHandler onFatal;
  // How long a reload waits for the admin endpoint of a server that the agent has started and
  // that still runs, before it fails; a second server is never started beside it.
  std::chrono::milliseconds startupWait{10000};

  // The settings of the agent: the `caddy` directory of `paths`, the version, release base and
  // development switch of `build`, and this machine's platform.
  static WebFrontSettings forAgent(const StatePaths& paths, const BuildSettings& build);
};

// The web front of one agent process. It owns the reload runner, the development names and the
// supervision of the server it started; it lives as long as the agent, on its event loop.
class WebFront {
 public:
  WebFront(boost::asio::any_io_executor executor, log::Logger logger, installer::Installer& installer,
           WebFrontSettings settings);
  WebFront(const WebFront&) = delete;
  WebFront& operator=(const WebFront&) = delete;
  ~WebFront();

  // The executable: `caddy`, on Windows `caddy.exe`.
  std::filesystem::path executablePath() const;
  // The global configuration: `Caddyfile`, in development mode `Caddyfile.dev`.
  std::filesystem::path caddyfilePath() const;
  // The server's log, `caddy.log`.
  std::filesystem::path logPath() const;
  // The server's storage root, `data`.
  std::filesystem::path storageRoot() const;
  // The site file of a project, `sites/<projectId>.caddy`.
  std::filesystem::path siteFilePath(const std::string& projectId) const;
  // The admin endpoint that the agent's own global Caddyfile names (settings' adminAddress).
  const std::string& adminAddress() const { return settings_.adminAddress; }

  // Installs the web server unless its executable is present; returns the executable's path.
  // Fails with "unsupported platform/arch combo: <os>/<arch>" or the installer's failure.
  boost::asio::awaitable<std::filesystem::path> ensure();

  // Writes the global Caddyfile unless it exists; of an existing file only the text of an agent from
  // before Caddy's log was rolled is replaced here (a reload brings one that an agent wrote before
  // the admin endpoint moved up to date).
  void writeGlobalCaddyfile();

  // Writes `text` and one line end as the project's site file, replacing it; returns its path.
  // Leaves the reload's record of what each project serves alone: for sites put in place by hand.
  std::filesystem::path writeSiteFile(const std::string& projectId, std::string_view text);

  // The site addresses of a project: its domains as they are in normal mode; in development
  // mode "http://" and each development name newly given to the project. Throws
  // std::invalid_argument for a domain that cannot stand as one address in a Caddy file.
  std::vector<std::string> siteAddresses(const std::string& projectId, const std::vector<std::string>& domains);

  // Prepares the site of a static site served from `rootDir` and returns the path of its site
  // file; with no domains prepares the removal of the project's site instead and returns
  // nothing. The next reload(projectId) writes it. Throws std::invalid_argument for a domain or
  // directory that cannot be written into a Caddy file, before anything changes.
  std::optional<std::filesystem::path> configureStaticForDomains(const std::string& projectId,
                                                                 const std::vector<std::string>& domains,
                                                                 const std::filesystem::path& rootDir, bool isSpa);

  // The same for a server application listening on `port` of the loopback address.
  std::optional<std::filesystem::path> configureServerForDomains(const std::string& projectId,
                                                                 const std::vector<std::string>& domains, double port);

  // Releases the project's development names and prepares the removal of its site file, which
  // the next reload(projectId) deletes.
  void remove(const std::string& projectId);

  // The site text that the next reload(projectId) writes for the project (none: it removes the
  // site); nothing when no change is prepared.
  std::optional<std::optional<std::string>> preparedSite(const std::string& projectId) const;

  // The URLs under which a project is reached: "http://<name>:8080" for each of its development
  // names in development mode, else "https://<domain>" for each domain of `config`.
  std::vector<std::string> servingUrls(const std::string& projectId, const records::ProjectConfig& config) const;

  // True when the admin endpoint of the global Caddyfile answers within 1000 ms, whatever the
  // status of its reply. That is the agent's own endpoint, unless the file is someone's own work:
  // then it is the one that file gives Caddy (its `admin` option, else CADDY_ADMIN, else
  // localhost:2019, as `caddy adapt` reads it), and a TCP endpoint there is warned of once.
  boost::asio::awaitable<bool> isAdminReachable();

  // Installs and configures the web server where needed, validates the configuration and loads
  // it into the running server, or starts the server when none runs. Reloads run one after
  // another, and the requests that come while one runs share the next one: a first pass over
  // 200 projects need not load 200 sites 200 times. Fails when validation, loading or
  // installing fails; a configuration that fails validation never reaches the running server.
  // A global Caddyfile exactly as an earlier agent wrote it is brought up to date: the new text
  // is validated and loaded from beside it and takes its place once Caddy has it, and while
  // Caddy does not answer at the new endpoint, a Caddy at earlierAdminAddress whose storage root
  // is this web front's takes it there and moves its endpoint. Any other file is left as it is.
  // This form loads the site files as they are.
  boost::asio::awaitable<void> reload();

  // The same, with the site that configure...() or remove() prepared for the project written
  // first. Only the reload writes site files, so what Caddy reads is exactly the sites it last
  // loaded plus the changes of the requests that share it. When Caddy refuses them together,
  // the changes are loaded apart (in halves, down to single sites), so that one refused site
  // fails only its own request and the others go live; a refused site's previous file and
  // development names are put back before the error goes on. A failure that no single site
  // explains (the previous sites are refused as well, Caddy cannot be reached or installed)
  // fails every request once. A change to the text that Caddy already serves skips the reload
  // while the server answers.
  boost::asio::awaitable<void> reload(std::string projectId);

  // Starts the server in the background, detached from the agent, and watches it: after an
  // exit with a failure status it is started again 5000 ms later, and the eleventh such exit
  // during the agent's life is fatal (settings' onFatal, status 1); an exit with status 0 or by a signal
  // is left alone.
  void startInBackground();

 private:
  // A project's site as a reload should leave it.
  struct SiteChange {
    std::string projectId;
    // The site file's text; none removes the file.
    std::optional<std::string> text;
    // The development names the project held before the change, which a refusal gives back.
    std::vector<std::string> previousNames;
  };
  // What one attempt to validate and load the configuration came to.
  struct Attempt {
    std::exception_ptr failure;
    // Caddy itself refused the configuration (`caddy validate` or `caddy reload` failed);
    // otherwise the failure has nothing to do with the sites.
    bool refused = false;
    bool validation = false;
  };
  struct SharedReload;
  // A global Caddyfile written by hand, and the admin endpoint that it gives Caddy.
  struct HandWritten {
    std::string text;
    std::string adminAddress;
  };

  // Prepares the change of the project's site to `text`, keeping the names it held before.
  void prepare(const std::string& projectId, std::optional<std::string> text, std::vector<std::string> previousNames);
  // The shared reload that a request joins, started when it is new.
  std::shared_ptr<SharedReload> joinNextReload();
  // Runs one shared reload: its changes together, and apart when Caddy refuses them together.
  boost::asio::awaitable<void> runShared(std::shared_ptr<SharedReload> shared);
  // Loads the changes at `indices` of the shared reload, halving them while Caddy refuses.
  boost::asio::awaitable<void> loadApart(SharedReload& shared, std::vector<std::size_t> indices);
  // Writes every change of the shared reload: those at `indices` as wanted, the others as Caddy
  // last loaded them; then validates and loads.
  boost::asio::awaitable<Attempt> attempt(SharedReload& shared, const std::vector<std::size_t>& indices);
  // Writes or removes the project's site file; false when it already was so.
  bool putSite(const std::string& projectId, const std::optional<std::string>& text);
  // The site text Caddy last loaded for the project: what its file held before the first change.
  const std::optional<std::string>& loadedSite(const std::string& projectId);
  // Logs a failed validation or load once, with Caddy's message.
  void logFailure(const Attempt& attempt) const;
  boost::asio::awaitable<void> reloadNow(Attempt& attempt);
  // What the global Caddyfile that the agent writes holds (and the earlier agents' one held).
  GlobalCaddyfileSettings globalSettings() const;
  // Where the updated global Caddyfile waits until Caddy has taken it in.
  std::filesystem::path updatedCaddyfilePath() const;
  // Puts the updated global Caddyfile in place of the earlier one.
  void takeUpdatedCaddyfile();
  // The admin endpoint of the global Caddyfile (see isAdminReachable).
  boost::asio::awaitable<std::string> adminAddressInUse();
  // True when the admin endpoint at `address` answers within 1000 ms.
  boost::asio::awaitable<bool> answersAt(std::string address);
  // True when a Caddy answers at earlierAdminAddress with a configuration whose storage root is
  // this web front's: the one that an earlier agent started, and no other Caddy of the machine.
  boost::asio::awaitable<bool> isEarlierAgentsCaddy();
  // Waits while the server this agent started still runs until its admin endpoint answers
  // (true); false once it has ended. Throws when startupWait passes first.
  boost::asio::awaitable<bool> awaitStartingServer();
  // Takes note that the server ended (or failed to start, without a pid) and restarts it after
  // a failure that no signal caused.
  void onServerEnd(std::optional<pid_t> pid, std::optional<exec::CommandError> failure);
  void cancelPendingRestart();
  std::vector<std::string> caddyArguments(std::string command) const;
  std::vector<std::string> caddyArguments(std::string command, const std::filesystem::path& config) const;
  std::string_view lineEnd() const;

  boost::asio::any_io_executor executor_;
  log::Logger logger_;
  installer::Installer& installer_;
  WebFrontSettings settings_;
  KeyedRunner reloadRunner_;
  // The reload that requests join until it starts.
  std::shared_ptr<SharedReload> nextReload_;
  // By project id: the site changes prepared and not yet loaded.
  std::unordered_map<std::string, SiteChange> prepared_;
  // By project id: the site text that Caddy last loaded (none: no site), for every project
  // whose site has changed during the agent's life.
  std::unordered_map<std::string, std::optional<std::string>> loaded_;
  // A reload has succeeded during the agent's life.
  bool everLoaded_ = false;
  // The global Caddyfile written by hand that was read last, and the admin endpoint it gives Caddy.
  std::optional<HandWritten> handWritten_;
  DevHostMap devHosts_;
  boost::asio::steady_timer restartTimer_;
  // The server this agent started, while it runs.
  std::optional<pid_t> runningPid_;
  bool restartPending_ = false;
  std::uint64_t restartGeneration_ = 0;
  // Unexpected exits so far, which is the attempt number of the next start after a crash.
  int unexpectedExits_ = 0;
  // Expires with the web front, so that late callbacks from the event loop leave it alone.
  std::shared_ptr<int> lifetime_;
};

}  // namespace cairnfield::caddy
