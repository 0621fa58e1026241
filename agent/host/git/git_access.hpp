#pragma once
// The agent's access to Git: makes sure Git is installed (installing it when it is missing),
// gets short-lived tokens for a project's repository from the service, and runs Git against the
// remote with the token handed over through the askpass script and the environment only, never
// through a command line, a URL or a configuration file.

#include "agent/base/cancel_signal.hpp"
#include "agent/base/single_flight.hpp"
#include "agent/base/slots.hpp"
#include "agent/exec/command_runner.hpp"
#include "agent/host/git/git_token_cache.hpp"
#include "agent/log/logger.hpp"
#include "agent/platform/program_call.hpp"
#include "agent/records/project.hpp"
#include "agent/service/api_client.hpp"
#include "agent/state/state_paths.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cairnfield::git {

// The time that resolveRemoteHead allows Git.
inline constexpr std::chrono::milliseconds kRemoteHeadTimeout{30000};
// How many `git ls-remote` runs the agent has going at once. Each is three processes (git, its
// HTTP helper and, when the remote asks, the askpass shell) of a few megabytes; a pass over
// hundreds of projects would otherwise start them all together. Eight keep a pass over 200
// remotes that answer within a few hundred milliseconds well inside a heartbeat's minute.
inline constexpr std::size_t kRemoteRunLimit = 8;
// The time that a Git token request to the service may take as a whole, its reply's body included.
inline constexpr std::chrono::milliseconds kGitTokenLimit{10000};
// How long Git goes on with a remote that sends less than a byte a second before it gives up on
// the transfer. A healthy remote is never silent that long: while it prepares a pack it sends
// keep-alive packets every few seconds. Git's GIT_HTTP_LOW_SPEED_LIMIT and
// GIT_HTTP_LOW_SPEED_TIME, when the agent's environment sets them, take precedence.
inline constexpr std::chrono::seconds kRemoteStallLimit{60};

// The limits of the agent's calls for Git: the Git token request as a whole, and Git's patience
// with a remote that sends nothing (whole seconds).
struct GitLimits {
  std::chrono::milliseconds tokenRequest = kGitTokenLimit;
  std::chrono::seconds stall = kRemoteStallLimit;
  // How many `git ls-remote` runs go at once.
  std::size_t remoteRuns = kRemoteRunLimit;
  // The time `git ls-remote` is given; a reconcile pass gives all its resolutions this much.
  std::chrono::milliseconds remoteHead = kRemoteHeadTimeout;
};

// The branches of `git ls-remote` output ("<commit>\t<ref>" lines): the commit of every ref
// named exactly "refs/heads/<branch>", by branch. Other refs (tags, and refs whose name only ends
// in a requested one, such as "refs/heads/x/refs/heads/main") are left out.
std::map<std::string, std::string> branchHeads(std::string_view lsRemoteOutput);

// The facts of the machine that decide how Git is installed; the defaults are this machine's.
struct GitSystem {
  GitSystem();

  // The operating system (host::Platform's os).
  std::string os;
  // The file whose ID line names the Linux distribution.
  std::filesystem::path osReleaseFile = "/etc/os-release";
};

// Git for one agent process; it owns the token cache. Lives as long as the agent, on its event
// loop; `api` must outlive it.
class GitAccess {
 public:
  GitAccess(StatePaths paths, ApiClient& api, log::Logger logger, GitSystem system = GitSystem(),
            GitLimits limits = {});

  // Completes when `git --version` succeeds, running the installation commands first when it
  // does not. Fails with the first failing command's error, or with "git is still unavailable
  // after installation. <hint>, then re-run setup".
  boost::asio::awaitable<void> ensure();

  // ensure, then `git` with the arguments through the command runner.
  boost::asio::awaitable<exec::RunResult> run(std::vector<std::string> arguments, exec::RunOptions options);

  // The commit that refs/heads/<branch> names on the project's remote; nothing when the remote
  // has no such branch. Git is given kRemoteHeadTimeout.
  boost::asio::awaitable<std::optional<std::string>> resolveRemoteHead(records::Project project, std::string branch);

  // The heads of `branches` on the project's remote, by branch, from one `git ls-remote` of the
  // remote with every branch's ref; a branch that the remote lacks has no entry. The run waits
  // for one of the remote-run slots, then Git is given the remote-head limit. `cancel` ends the wait
  // (OperationCancelled) or the run (the runner's cancellation failure).
  boost::asio::awaitable<std::map<std::string, std::string>> resolveRemoteHeads(
      records::Project project, std::vector<std::string> branches, std::optional<CancelSignal> cancel = std::nullopt);

  // Fetches the one commit, at depth 1, from the project's remote into the repository at
  // `repositoryDir`. No time limit bounds the transfer as a whole; a remote that stalls for the
  // stall limit fails it.
  boost::asio::awaitable<void> fetchCommit(records::Project project, std::filesystem::path repositoryDir,
                                           std::string commitSha);

  // The token of the project's connection: the cached one while it is reusable, else a new
  // one from the service, which then replaces the cached entry. Callers of one connection who
  // ask while its request is under way share that request. The request fails with
  // "Request timed out after 10000ms" when it takes longer than the token request's limit as a
  // whole.
  boost::asio::awaitable<CachedGitToken> getGitToken(records::Project project);

  const GitLimits& limits() const { return limits_; }

 private:
  boost::asio::awaitable<bool> isGitInstalled();
  boost::asio::awaitable<std::vector<host::ProgramCall>> installCommands();
  // Runs `git -c credential.helper= -c http.lowSpeedLimit=1 -c http.lowSpeedTime=<stall limit>
  // <before...> <remote URL> <after...>` with the token in the environment; with `slots`, once
  // one of them is free (the wait watches `options.cancel`).
  boost::asio::awaitable<exec::RunResult> runAuthenticated(records::Project project, std::vector<std::string> before,
                                                           std::vector<std::string> after, exec::RunOptions options,
                                                           Slots* slots = nullptr);
  boost::asio::awaitable<CachedGitToken> requestGitToken(records::Project project);

  StatePaths paths_;
  ApiClient& api_;
  log::Logger logger_;
  GitSystem system_;
  GitLimits limits_;
  GitTokenCache tokens_;
  // Concurrent callers share one presence test and one token request per connection.
  SingleFlight<bool> presence_;
  SingleFlight<CachedGitToken> tokenRequests_;
  Slots remoteRuns_;
};

}  // namespace cairnfield::git
