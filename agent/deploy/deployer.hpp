#pragma once
// The deployer carries out the actions that the reconciler plans for a project: `deploy` builds
// a commit in a release directory of its own and puts it live, `restart` starts the recorded
// application again, `teardown` removes everything the agent holds for a project. Each runs its
// steps in a fixed order and raises the error of the first step that fails. The previous release
// keeps running and serving until the new one has been built; a new release that then cannot go
// live (it cannot start, exits, never listens, its site is refused, or its record cannot be written)
// gives way to the previous release again before the deploy fails. A deploy that finds less free
// space than its floor under the state directory, before it builds or when it runs out of space,
// is postponed (DeployPostponed) instead of failing: nothing is wrong with its commit.

#include "agent/base/process_exit.hpp"
#include "agent/base/slots.hpp"
#include "agent/deploy/deployments.hpp"
#include "agent/deploy/disk_floor.hpp"
#include "agent/deploy/release_workspace.hpp"
#include "agent/host/caddy/web_front.hpp"
#include "agent/host/confine/confinement.hpp"
#include "agent/host/mise/toolchain.hpp"
#include "agent/host/processes/log_pipe.hpp"
#include "agent/host/processes/process_handle.hpp"
#include "agent/log/logger.hpp"
#include "agent/records/deployment_record.hpp"
#include "agent/records/project.hpp"
#include "agent/state/daemon_status.hpp"
#include "agent/state/space_reserve.hpp"
#include "agent/state/state_paths.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace cairnfield::deploy {

// How long a freshly started application must stay alive to count as started.
inline constexpr std::chrono::milliseconds kSettleTime{3000};
// How long a started application with domains may take to accept a connection on its port: long
// enough for a slow runtime (a JVM with a large application), and it only ever holds a release
// that never listens.
inline constexpr std::chrono::milliseconds kStartLimit{60000};
// How often a starting application's port is tried.
inline constexpr std::chrono::milliseconds kListenPollInterval{25};
// How long a replaced application may go on finishing the requests it has after the termination
// request before whatever remains of its tree is killed. Servers are told to stop accepting, finish
// what is in flight and exit; 30 s is the grace that common process managers and container
// deployers give, and it holds only a tree that does not end by itself.
inline constexpr std::chrono::milliseconds kDrainLimit{30000};
// How often a replaced application's port is tried after the termination request: the new release
// starts as soon as the port is free, and the project serves nothing meanwhile.
inline constexpr std::chrono::milliseconds kHandOverPollInterval{5};
// How many deploys build at once by default: four per processor. A build waits much of its time
// (the fetch, mise, starting Node.js), so one per processor leaves the processors idle and made a
// first pass over 200 projects take 4.6 times as long as no bound; no bound at all let 200
// builds start together, which made a live application's slowest answers 7 times as slow and
// had the code host refuse fetches.
std::size_t defaultBuildLimit();

// The address on which an application's port must be free before it starts.
inline constexpr std::string_view kLoopbackAddress = "127.0.0.1";

// The project's working directory: `cwd` taken as a path relative to the release directory
// (also when it begins with a separator), "." and ".." resolved. Throws std::invalid_argument
// when the result lies outside the release directory.
std::filesystem::path workingDirectoryOf(const std::filesystem::path& releaseDir, std::string_view cwd);

// The directory a static site is served from: `outputDir` resolved against the working
// directory; an absolute `outputDir` as it stands.
std::filesystem::path staticRootOf(const std::filesystem::path& workingDirectory, std::string_view outputDir);

// Opens and closes a TCP listener on 127.0.0.1 and `port`, with address reuse as the
// applications' own listeners have it (connections of an ended process that linger on the port
// do not count); throws the listener's error (boost::system::system_error) when the port cannot
// be taken.
void checkPortFree(int port);

class Deployer {
 public:
  // A deployer over the given parts, which must outlive it. Everything it starts for a project
  // (tool installs, scripts, the application) runs under `confinement`. Applications start on `executor`;
  // `settleTime` is how long a started application must survive (kSettleTime in the agent), and
  // `startLimit` how long one with domains may take to listen (kStartLimit in the agent), and
  // `buildLimit` how many deploys build at once; the others wait their turn. A deploy needs
  // `minFreeDiskMb` MiB free under the state directory to build. `drainLimit` is how long a replaced
  // application may finish its requests (kDrainLimit in the agent); 0 stops it as a worker is
  // stopped, before its successor starts. The applications' and the builds' output goes through log
  // writers run from `logWriter` (the agent's own executable).
  Deployer(boost::asio::any_io_executor executor, StatePaths paths, log::Logger logger, Deployments& deployments,
           releases::ReleaseWorkspace& releases, mise::Toolchain& toolchain, caddy::WebFront& webFront,
           const confine::Confinement& confinement, std::filesystem::path logWriter,
           std::chrono::milliseconds settleTime = kSettleTime, std::chrono::milliseconds startLimit = kStartLimit,
           std::size_t buildLimit = defaultBuildLimit(), std::uint64_t minFreeDiskMb = kDefaultMinFreeDiskMb,
           std::chrono::milliseconds drainLimit = kDrainLimit);
  Deployer(const Deployer&) = delete;
  Deployer& operator=(const Deployer&) = delete;
  // Leaves the drains under way (see leaveDrains) without waiting.
  ~Deployer();

  // A background failure that must end the agent (a records file that cannot be written while a
  // drain ends) goes to `onFatal`; without one it is logged.
  void setFatalHandler(FatalHandler onFatal) { onFatal_ = std::move(onFatal); }

  // Builds `commitSha` with the project's current configuration (once one of the build slots is
  // free: fetch, worktree, tools, install and build hold it), puts it live in place of the
  // previous release, records it and prunes the older releases. A previous application with
  // domains is handed over: its tree is asked to terminate and drains in the background (see
  // handOver), and the new release starts once the port is free; one without domains is stopped
  // first. When the new release cannot go live, its process is stopped, the previous release is
  // started and served again (a draining tree, which no longer listens, finishes meanwhile) and
  // recorded with the process that started (none when it did not, for the next pass to
  // restart), and the deploy fails with the new release's error.
  // Postponed (DeployPostponed, the live release untouched, "⏸️ <message>" logged once per project
  // and commit) when, once its build slot is free, the state directory's file system has less than
  // the floor free; likewise when it runs out of space: a build that fails with less than the floor
  // free, or any step whose error names the lack of space (the half-built release is removed, a
  // release that went live gives way to the previous one again, its directory kept for the next try).
  boost::asio::awaitable<void> deploy(records::Project project, std::string commitSha);

  // Makes the state directory's reserve (SpaceReserve) unless there is less than the floor free.
  void keepReserve();

  // From now on deploys that wait for space are published in `status`, which must outlive the deployer.
  void publishTo(DaemonStatus& status) { status_ = &status; }

  // Starts the application of `record` again (nothing for a static site) and records the new
  // process; the web front is left as it is.
  boost::asio::awaitable<void> restart(std::string projectId, records::DeploymentRecord record);

  // Ends a drain of the project at once, stops the project's processes and then its log writers
  // (those that do not end by themselves soon), removes its site, reloads the web front, drops its
  // record and deletes its project directory. Logs nothing of its own.
  boost::asio::awaitable<void> teardown(std::string projectId);

  // Starts the drains that the deployment records hold (after `Deployments::reclaim` at daemon
  // start): each tree is killed by its recorded instant unless it ends first.
  void resumeDrains();

  // Ends the background waits of the drains under way without touching their trees, which stay
  // recorded for the next agent to end; returns once every wait has ended. For the agent's end.
  boost::asio::awaitable<void> leaveDrains();

  // True while a tree of the project drains.
  bool draining(const std::string& projectId) const { return drains_.contains(projectId); }

  // Starts a server application in `workingDirectory` with the tool environment plus PORT, the
  // project tag and its home, confined to its port, after stopping the project's tagged orphans
  // (a draining tree is none) and checking its port; returns
  // its handle once it accepts connections on its port (only with domains: a worker need not
  // listen) and has survived the settle time. An application that exits meanwhile fails at once.
  boost::asio::awaitable<processes::ProcessHandle> startApp(std::string projectId, records::ProjectConfig config,
                                                            std::filesystem::path workingDirectory,
                                                            mise::ToolEnvironment toolEnvironment);

  // Writes the project's site file for its configuration (static root or application port);
  // with no domains removes the site. Does not reload.
  void configureWebFront(const std::string& projectId, const records::ProjectConfig& config,
                         const std::filesystem::path& workingDirectory);

 private:
  // A built release and what its application runs with.
  struct Release {
    std::string commitSha;
    records::ProjectConfig config;
    std::filesystem::path releaseDir;
    std::filesystem::path workingDirectory;
    // The tool environment (server projects).
    mise::ToolEnvironment environment;
  };
  // What putting a release live came to: the process that started, also when the site failed
  // after it, and the failure.
  struct Switch {
    std::optional<processes::ProcessHandle> process;
    std::exception_ptr failure;
  };

  // The steps of `deploy`; fails as they fail, and postponed below the floor.
  boost::asio::awaitable<void> deployOnce(records::Project project, std::string commitSha);

  // Fetches, checks out and builds `next` (whose commit and configuration are set) as `releaseId`.
  boost::asio::awaitable<Release> build(records::Project project, Release next, std::string releaseId);

  // The free space under the state directory against the floor: raises the postponement of the
  // project's commit below it, else settles a postponement that held (the deploy goes ahead) and
  // keeps the reserve.
  void checkFloor(const records::Project& project, const std::string& commitSha);

  // The postponement of the project's commit with `freeBytes` free, `cause` (when given) nested in
  // it: logged once per project and commit, published.
  std::exception_ptr postponed(const records::Project& project, const std::string& commitSha, std::uint64_t freeBytes,
                               std::exception_ptr cause);

  // The free space under the state directory; none (0) when the file system cannot be asked.
  std::uint64_t freeBytesNow() const;

  // Removes the release directory `directory` of the project to give its space back, unless it is
  // the recorded (live) one; a failure is logged.
  boost::asio::awaitable<void> removeUnrecordedRelease(std::string projectId, std::filesystem::path directory);

  // Removes the project's site and reloads the web front; a failure is logged.
  boost::asio::awaitable<void> withdrawSite(std::string projectId);

  // Puts `release` live once nothing of the project runs or only orphans do: starts its
  // application (a static site stops the project's tagged processes instead) and then its site.
  // Fails into the result, never by throwing.
  boost::asio::awaitable<Switch> switchTo(std::string projectId, Release release);

  // Puts `previous` live again after a deploy of the project failed: starts the previous
  // application (stopping what the new release left running first) and its site, and records it
  // with the process that started. Logs the outcome; a rollback that fails is logged and leaves
  // the record without a process when none started, for the next pass to restart.
  boost::asio::awaitable<void> rollBack(records::Project project, records::DeploymentRecord previous);

  // A replaced application's tree while it finishes its requests.
  struct Drain;

  // Takes the previous application `previous` off its port: a drain of the project that still
  // runs is ended at once; then an application with domains is asked to terminate with its
  // whole tree, which drains in the background until it exits or the drain limit has passed
  // (recorded in the project's record), and this returns once its port is free or the tree has
  // ended; a tree that still holds the port at the stop limit (kForceAfter, or the drain limit
  // when shorter) is killed. Any other application is stopped as stopProcess stops it.
  boost::asio::awaitable<void> handOver(std::string projectId, records::DeploymentRecord previous);

  // Runs `drain` of the project in the background until its tree has ended or its deadline has
  // passed (then kills what remains), and then takes it off the record.
  void spawnDrain(const std::string& projectId, std::shared_ptr<Drain> drain);

  // Kills the project's draining tree, if any, and waits until the drain has ended.
  boost::asio::awaitable<void> endDrain(std::string projectId);

  // The processes of the project's drain, spared by the orphan stop; none without a drain.
  std::vector<processes::ProcessHandle> drainingProcesses(const std::string& projectId) const;

  // Writes the project's record for `release` and `process` (with the project's drain) and, for a
  // running application, keeps its environment for a quick way back to it.
  void putOnRecord(const std::string& projectId, Release release, std::optional<processes::ProcessHandle> process);

  // Waits until the application `handle` accepts a connection on 127.0.0.1:`port`; fails when it
  // exits first or does not listen within the start limit.
  boost::asio::awaitable<void> awaitListening(processes::ProcessHandle handle, int port, std::string runScript,
                                              std::filesystem::path appLog);

  // configureWebFront and a reload of the project's site; a refused site is put back by the
  // web front before the error goes on.
  boost::asio::awaitable<void> switchWebFront(std::string projectId, records::ProjectConfig config,
                                              std::filesystem::path workingDirectory);

  // Prepares the project's tools in `workingDirectory`, the tool installs confined to the project.
  boost::asio::awaitable<mise::ToolEnvironment> prepareTools(std::string projectId,
                                                             std::filesystem::path workingDirectory,
                                                             records::ProjectConfig config);

  // Remembers the tool environment of the recorded server release unless it is remembered already.
  // A failure is left for the way back to meet again.
  // The log bound of the project's application or build log.
  processes::LogBound logBound(const std::string& projectId, processes::LogLimits limits) const;

  boost::asio::awaitable<void> rememberEnvironmentOf(std::string projectId, records::DeploymentRecord record);

  // The remembered environment of the project when it was made for this directory and tools.
  std::optional<mise::ToolEnvironment> rememberedEnvironment(const std::string& projectId,
                                                             const std::filesystem::path& workingDirectory,
                                                             const records::ProjectConfig& config) const;

  struct RememberedEnvironment {
    std::filesystem::path workingDirectory;
    std::string tools;
    bool useMiseFile = false;
    mise::ToolEnvironment environment;
  };

  boost::asio::any_io_executor executor_;
  StatePaths paths_;
  log::Logger logger_;
  Deployments& deployments_;
  releases::ReleaseWorkspace& releases_;
  mise::Toolchain& toolchain_;
  caddy::WebFront& webFront_;
  const confine::Confinement& confinement_;
  std::filesystem::path logWriter_;
  std::chrono::milliseconds settleTime_;
  std::chrono::milliseconds startLimit_;
  Slots builds_;
  std::uint64_t minFreeDiskMb_;
  SpaceReserve reserve_;
  DaemonStatus* status_ = nullptr;
  // By project id: the commit whose postponement was logged last.
  std::unordered_map<std::string, std::string> postponed_;
  std::chrono::milliseconds drainLimit_;
  FatalHandler onFatal_;
  // By project id: what the running release was started with, for a quick way back.
  std::unordered_map<std::string, RememberedEnvironment> environments_;
  // By project id: the replaced application that drains, at most one per project.
  std::unordered_map<std::string, std::shared_ptr<Drain>> drains_;
};

}  // namespace cairnfield::deploy
