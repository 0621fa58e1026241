#pragma once
// The agent's access to Git: makes sure Git is installed (installing it when it is missing),
// gets short-lived tokens for a project's repository from the service, and runs Git against the
// remote with the token handed over through the askpass script and the environment only, never
// through a command line, a URL or a configuration file.

#include "agent/service/api_client.hpp"
#include "agent/exec/command_runner.hpp"
#include "agent/log/logger.hpp"
#include "agent/records/project.hpp"
#include "agent/state/state_paths.hpp"
#include "agent/host/git/git_token_cache.hpp"
#include "agent/host/platform/program_call.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cairnfield::git {

// The time that resolveRemoteHead allows Git.
inline constexpr std::chrono::milliseconds kRemoteHeadTimeout{30000};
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
};

// The facts of the machine that decide how Git is installed; the defaults are this machine's.
struct GitSystem {
  GitSystem();

  // The operating system ("linux", "darwin", "win32", ...).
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

  // Fetches the one commit, at depth 1, from the project's remote into the repository at
  // `repositoryDir`. No time limit bounds the transfer as a whole; a remote that stalls for the
  // stall limit fails it.
  boost::asio::awaitable<void> fetchCommit(records::Project project, std::filesystem::path repositoryDir,
                                           std::string commitSha);

  // The token of the project's connection: the cached one while it is reusable, else a new
  // one from the service, which then replaces the cached entry. The request fails with
  // "Request timed out after 10000ms" when it takes longer than the token request's limit as a
  // whole.
  boost::asio::awaitable<CachedGitToken> getGitToken(records::Project project);

 private:
  boost::asio::awaitable<bool> isGitInstalled();
  boost::asio::awaitable<std::vector<host::ProgramCall>> installCommands();
  // Runs `git -c credential.helper= -c http.lowSpeedLimit=1 -c http.lowSpeedTime=<stall limit>
  // <before...> <remote URL> <after...>` with the token in the environment.
  boost::asio::awaitable<exec::RunResult> runAuthenticated(records::Project project, std::vector<std::string> before,
                                                           std::vector<std::string> after, exec::RunOptions options);

  StatePaths paths_;
  ApiClient& api_;
  log::Logger logger_;
  GitSystem system_;
  GitLimits limits_;
  GitTokenCache tokens_;
};

}  // namespace cairnfield::git
