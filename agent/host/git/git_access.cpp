/*
 * Runs Git for the agent against remotes that need a token. A remote run takes a fixed path
 * through runAuthenticated: make sure Git is there, get the token, build the remote URL and the
 * environment, wait for a slot if the caller passed any, then start the process. Resolving heads
 * and fetching a commit differ in the arguments, limits and slots they hand to it. Tokens are
 * cached by connection, and concurrent probes and token requests are joined, so a pass over many
 * projects repeats little work. Failures of the runner and of the service reach the caller as
 * exceptions.
 */
#include "agent/host/git/git_access.hpp"

#include "agent/base/deadline.hpp"
#include "agent/base/files.hpp"
#include "agent/base/text.hpp"
#include "agent/host/git/git_askpass.hpp"
#include "agent/host/git/git_install.hpp"
#include "agent/host/git/git_remote_url.hpp"
#include "agent/host/processes/merge_env.hpp"
#include "agent/platform/platform.hpp"
#include "agent/records/git_token.hpp"
#include "agent/service/api_routes.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace cairnfield::git {

namespace asio = boost::asio;

namespace {

// The system clock, not a steady one, because it is compared with the expiry that the service
// states as a calendar time.
records::Instant now() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

}  // namespace

// Cuts each line at its first tab and drops the 11 characters of the prefix:
// "<commit>\trefs/heads/feature/x" gives the key "feature/x". Lines without a tab, a commit or a
// branch name are skipped. Should a ref come twice, emplace keeps the first commit.
std::map<std::string, std::string> branchHeads(std::string_view lsRemoteOutput) {
  constexpr std::string_view kBranchPrefix = "refs/heads/";
  std::map<std::string, std::string> heads;
  while (!lsRemoteOutput.empty()) {
    const std::size_t end = lsRemoteOutput.find('\n');
    std::string_view line = trimmed(lsRemoteOutput.substr(0, end));
    // The line is taken off before any `continue`, so that a skipped line still moves the loop on.
    lsRemoteOutput = end == std::string_view::npos ? std::string_view() : lsRemoteOutput.substr(end + 1);
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view commit = trimmed(line.substr(0, tab));
    const std::string_view ref = trimmed(line.substr(tab + 1));
    if (commit.empty() || !ref.starts_with(kBranchPrefix) || ref.size() == kBranchPrefix.size()) continue;
    heads.emplace(std::string(ref.substr(kBranchPrefix.size())), std::string(commit));
  }
  return heads;
}

GitSystem::GitSystem() : os(host::currentPlatform().os) {}

GitAccess::GitAccess(StatePaths paths, ApiClient& api, log::Logger logger, GitSystem system, GitLimits limits)
    : paths_(std::move(paths)),
      api_(api),
      logger_(std::move(logger)),
      system_(std::move(system)),
      limits_(limits),
      remoteRuns_(limits.remoteRuns) {}

// A Git that cannot be started and one that exits with a failure both count as missing. Exceptions
// other than CommandError pass through to the caller.
asio::awaitable<bool> GitAccess::isGitInstalled() {
  std::string program = "git";
  std::vector<std::string> arguments{"--version"};
  try {
    co_await exec::run(std::move(program), std::move(arguments), exec::RunOptions());
    co_return true;
  } catch (const exec::CommandError&) {
    co_return false;
  }
}

// Homebrew is probed on macOS alone, and the release file is read on Linux and on systems not
// recognised; in the other cases the two facts keep their empty defaults.
asio::awaitable<std::vector<host::ProgramCall>> GitAccess::installCommands() {
  const host::System system = host::systemOf(system_.os);
  bool hasHomebrew = false;
  if (system == host::System::darwinOs) {
    std::string program = "brew";
    std::vector<std::string> arguments{"--version"};
    try {
      co_await exec::run(std::move(program), std::move(arguments), exec::RunOptions());
      hasHomebrew = true;
    } catch (const exec::CommandError&) {
      hasHomebrew = false;
    }
  }
  std::string distribution;
  if (system == host::System::linuxOs || system == host::System::otherOs) {
    try {
      distribution = distributionId(files::readText(system_.osReleaseFile));
    } catch (const std::exception&) {
      // Without the file the distribution is unknown, which selects apt-get.
    }
  }
  co_return gitInstallCommands(system_.os, distribution, hasHomebrew);
}

asio::awaitable<void> GitAccess::ensure() {
  // A pass over many projects asks at once: one `git --version` answers them all.
  if (co_await presence_.run("git", [this] { return isGitInstalled(); })) co_return;
  logger_.error("git is not installed. attempting to install it now");
  for (const host::ProgramCall& command : co_await installCommands()) {
    logger_.info("running: " + command.text());
    // The user sees the installer's output and answers its prompts, such as sudo's password.
    exec::RunOptions options;
    options.input = exec::RunOptions::Input::inherit;
    options.output = exec::RunOptions::Output::inherit;
    co_await exec::run(command.program, command.arguments, std::move(options));
  }
  // Probes directly instead of through presence_, so that the answer cannot come from a shared
  // probe begun before the installation. Installers that exit with success may still leave no Git
  // behind.
  if (!co_await isGitInstalled()) {
    throw std::runtime_error("git is still unavailable after installation. " + installHint(system_.os) +
                             ", then re-run setup");
  }
  logger_.success("git installed");
}

asio::awaitable<exec::RunResult> GitAccess::run(std::vector<std::string> arguments, exec::RunOptions options) {
  co_await ensure();
  std::string program = "git";
  co_return co_await exec::run(std::move(program), std::move(arguments), std::move(options));
}

asio::awaitable<CachedGitToken> GitAccess::getGitToken(records::Project project) {
  if (auto cached = tokens_.find(project.connectionId, now())) co_return std::move(*cached);
  // A copy, because the function below moves `project` away while the key is still in use.
  const std::string connection = project.connectionId;
  co_return co_await tokenRequests_.run(connection, [&] { return requestGitToken(std::move(project)); });
}

asio::awaitable<CachedGitToken> GitAccess::requestGitToken(
    records::Project
        project) {  // The request's own limit covers the reply's head only: a body that trickles in would hold the
  // reconcile pass, or the deploy, that waits for this token.
  const Deadline limit(co_await asio::this_coro::executor, limits_.tokenRequest);
  ApiRequestOptions request;
  request.method = "POST";
  request.auth = Auth::agent;
  request.body = records::GitTokenRequest{project.id}.toJson();
  request.signal = limit.signal();
  const records::GitToken reply =
      co_await api_.apiRequest<records::GitToken>(apiRoutes::cliGitToken(), std::move(request));
  CachedGitToken token{reply.baseUrl, records::parseInstant(reply.expiresAt), reply.token};
  // The request names one project, but the token is kept under its connection, so the connection's
  // other projects reuse it. A request that fails throws before this point and leaves the cache as
  // it was.
  tokens_.store(project.connectionId, token);
  co_return token;
}

asio::awaitable<exec::RunResult> GitAccess::runAuthenticated(records::Project project, std::vector<std::string> before,
                                                             std::vector<std::string> after, exec::RunOptions options,
                                                             Slots* slots) {
  co_await ensure();
  const CachedGitToken token = co_await getGitToken(project);
  const std::string remote = authenticatedRemoteUrl(project, token.baseUrl);

  // An empty helper clears the user's credential helpers for this run, so that the token is
  // neither looked up in nor stored to them. The low-speed pair gives up on a remote that stops
  // sending: a fetch has no other limit.
  std::vector<std::string> arguments{"-c", "credential.helper=",
                                     "-c", "http.lowSpeedLimit=1",
                                     "-c", "http.lowSpeedTime=" + std::to_string(limits_.stall.count())};
  // The -c pairs must stand before the subcommand, which `before` begins with. A fetch thus ends
  // as `fetch --depth 1 <url> <sha>`.
  arguments.insert(arguments.end(), before.begin(), before.end());
  arguments.push_back(remote);
  arguments.insert(arguments.end(), after.begin(), after.end());

  // The three variables are set after the caller's are copied, so they win over entries of the
  // same name. extendEnv is turned off because options.env then already holds the merged result.
  processes::Environment variables = options.env;
  variables["GIT_ASKPASS"] = ensureAskpassScript(paths_.stateDir(), system_.os).string();
  variables["GIT_TERMINAL_PROMPT"] = "0";
  variables[std::string(kTokenVariable)] = token.token;
  options.env = processes::mergeEnv(variables);
  options.extendEnv = false;
  // Taken last, so that a caller still waiting for an installation or a token occupies no slot.
  // The lease is a local of this coroutine and so lasts until the run has ended, by result or by
  // exception. Without `slots` it stays empty and Git starts at once.
  Slots::Lease lease;
  if (slots) lease = co_await slots->take(options.cancel);
  std::string program = "git";
  co_return co_await exec::run(std::move(program), std::move(arguments), std::move(options));
}

// Asks for a list of one. nullopt means that the remote answered and lacks the branch; a run that
// fails throws instead.
asio::awaitable<std::optional<std::string>> GitAccess::resolveRemoteHead(records::Project project, std::string branch) {
  std::vector<std::string> branches{branch};
  auto heads = co_await resolveRemoteHeads(std::move(project), std::move(branches));
  const auto head = heads.find(branch);
  if (head == heads.end()) co_return std::nullopt;
  co_return std::move(head->second);
}

asio::awaitable<std::map<std::string, std::string>> GitAccess::resolveRemoteHeads(records::Project project,
                                                                                  std::vector<std::string> branches,
                                                                                  std::optional<CancelSignal> cancel) {
  exec::RunOptions options;
  options.timeout = limits_.remoteHead;
  options.cancel = std::move(cancel);
  std::vector<std::string> before{"ls-remote"};
  std::vector<std::string> after;
  // Full ref names keep tags of the same name out. With no branches Git gets no pattern and lists
  // every ref, and the filter below then leaves an empty map.
  for (const std::string& branch : branches) after.push_back("refs/heads/" + branch);
  const exec::RunResult result = co_await runAuthenticated(std::move(project), std::move(before), std::move(after),
                                                           std::move(options), &remoteRuns_);
  // When "main" is asked for, Git also reports refs/heads/x/refs/heads/main, which becomes the key
  // "x/refs/heads/main" here and is erased next.
  std::map<std::string, std::string> heads = branchHeads(result.stdout);
  // Only the branches asked for: a pattern also matches refs that merely end in it.
  std::erase_if(heads, [&](const auto& head) {
    return std::find(branches.begin(), branches.end(), head.first) == branches.end();
  });
  co_return heads;
}

// Names the remote by URL, so the repository needs no configured remote; the commit is then found
// through FETCH_HEAD. No slots are passed, so a fetch neither waits for the ls-remote runs nor
// counts among them.
asio::awaitable<void> GitAccess::fetchCommit(records::Project project, std::filesystem::path repositoryDir,
                                             std::string commitSha) {
  exec::RunOptions options;
  options.cwd = std::move(repositoryDir);
  std::vector<std::string> before{"fetch", "--depth", "1"};
  std::vector<std::string> after{std::move(commitSha)};
  co_await runAuthenticated(std::move(project), std::move(before), std::move(after), std::move(options));
}

}  // namespace cairnfield::git
