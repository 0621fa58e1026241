/*
 * Exercises the agent's Git access with real Git processes against a local code host and a fake
 * service. Most cases start an event loop, put commits on the host, build an Agent with its own
 * home directory, and then compare results, request counts or failure texts. Limits are passed in
 * where a case would otherwise take long, and PATH is replaced where the Git command itself must
 * be observed or missing. The Agent must be built inside the loop's coroutine, after the service
 * whose address and identity it uses.
 */
#include "agent/host/git/git_access.hpp"

#include "agent/platform/platform.hpp"
#include "agent/state/credentials.hpp"
#include "tests/support/capture_console.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/git_host.hpp"
#include "tests/support/proc_status.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace cairnfield::git {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::AllOf;
using testing::GitHost;
using ::testing::HasSubstr;
using ::testing::Not;

using cairnfield::testing::readFile;

// The stream is a temporary, closed at the end of its statement, so the script is complete before
// it is made executable and can be run.
void writeScript(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

using cairnfield::testing::ScopedEnv;

// The agent's side: a state directory with this machine's registration, the service client and
// the Git access under test.
struct Agent {
  // Members are built in the order of their declaration: `api` needs the paths and the console,
  // and `git` keeps a reference to `api`. Reordering the fields would hand out objects not yet
  // constructed.
  Agent(asio::io_context& loop, testing::FakeService& service, const std::filesystem::path& home,
        GitSystem system = GitSystem(), GitLimits limits = {})
      : paths(home),
        console(loop),
        api(settingsFor(service), paths, console.logger("cairnfield")),
        git(paths, api, console.logger("cairnfield"), std::move(system), limits) {
    // Token requests are made as the agent, so the identity must be one that this fake service
    // issued. It is saved before any test can make a request.
    saveAgentIdentity(paths, {service.agentId(), "machine", service.issueAgentToken()});
  }

  // Static, because it is called from the initializer list, before the object is complete.
  static BuildSettings settingsFor(const testing::FakeService& service) {
    BuildSettings settings;
    settings.authBaseUrl = service.baseUrl();
    return settings;
  }

  StatePaths paths;
  testing::CaptureConsole console;
  ApiClient api;
  GitAccess git;
};

using cairnfield::testing::failureOf;
using cairnfield::testing::messageOf;

// Four lookups of one project share a single token, and a project of another connection brings the
// count to two.
TEST(GitAccessTest, ResolvesBranchHeadsWithOneTokenPerConnection) {
  testing::TempDir dir;
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    GitHost host(loop.get_executor(), dir / "remote");
    const records::Project project = host.addProject("acme", "site");
    host.repos.commit("acme/site.git", "main", {{"a.txt", "a"}}, "first");
    // A second commit on the same branch, so that the expected head is the newest commit and not
    // just any commit of the branch.
    const std::string main = host.repos.commit("acme/site.git", "main", {{"a.txt", "b"}}, "second");
    const std::string feature = host.repos.commit("acme/site.git", "feature/x", {{"f.txt", "f"}}, "feature");
    Agent agent(loop, host.service, dir / "home");

    EXPECT_EQ(co_await agent.git.resolveRemoteHead(project, "main"), main);
    EXPECT_EQ(co_await agent.git.resolveRemoteHead(project, "feature/x"), feature);
    // "feature" is merely the first part of "feature/x". Neither Git's pattern nor the exact
    // comparison of names accepts it, so the answer is nothing rather than the other branch's
    // head.
    EXPECT_EQ(co_await agent.git.resolveRemoteHead(project, "feature"), std::nullopt);
    EXPECT_EQ(co_await agent.git.resolveRemoteHead(project, "nowhere"), std::nullopt);
    EXPECT_EQ(host.service.callCount("git token"), 1u);
    // Git is already installed here, so ensure has nothing to report.
    EXPECT_EQ(agent.console.out(), "");

    // A GitLab project of another connection gets its own token, under its provider's user name.
    const records::Project gitlab = host.addProject("group", "app", "gitlab");
    const std::string head = host.repos.commit("group/app.git", "main", {{"g", "g"}}, "gitlab");
    EXPECT_EQ(co_await agent.git.resolveRemoteHead(gitlab, "main"), head);
    EXPECT_EQ(host.service.callCount("git token"), 2u);
  });
}

// Feeds the parser text directly, without Git or a loop, to cover lines that a well-behaved remote
// would not send.
TEST(GitAccessTest, BranchHeadsReadOnlyExactBranchRefs) {
  const std::string a(40, 'a');
  const std::string b(40, 'b');
  const std::string c(40, 'c');
  struct Case {
    const char* name;
    std::string output;
    std::map<std::string, std::string> expected;
  };
  // The third case mixes a CRLF line end with a last line that has no line end at all; both must
  // parse. In the fourth, a space in place of the tab and a bare "refs/heads/" each make a line
  // drop out.
  const std::vector<Case> cases{
      {"nothing", "", {}},
      {"branches, tags and a final line end",
       a + "\trefs/heads/main\n" + b + "\trefs/tags/v1\n" + c + "\trefs/heads/feature/x\n",
       {{"main", a}, {"feature/x", c}}},
      {"a ref that only ends in a branch's ref",
       b + "\trefs/heads/x/refs/heads/main\r\n" + a + "\trefs/heads/main",
       {{"main", a}, {"x/refs/heads/main", b}}},
      {"lines without a tab or a branch name", a + " refs/heads/main\n" + b + "\trefs/heads/\n\n", {}},
  };
  for (const Case& each : cases) EXPECT_EQ(branchHeads(each.output), each.expected) << each.name;
}

// Two halves: first, that several branches cost no more requests than one; then, that callers
// arriving together share a token and queue for the slots.
TEST(GitAccessTest, OneRunAnswersManyBranchesAndRunsAtOnceStayWithinTheBound) {
  testing::TempDir dir;
  GitLimits limits;
  // Two is enough to tell a working bound from both no bound (six processes) and strictly one
  // after another (one process).
  limits.remoteRuns = 2;
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    GitHost host(loop.get_executor(), dir / "remote");
    const records::Project project = host.addProject("acme", "site");
    const std::string main = host.repos.commit("acme/site.git", "main", {{"a.txt", "a"}}, "first");
    const std::string next = host.repos.commit("acme/site.git", "next", {{"b.txt", "b"}}, "next");
    // Git's pattern for refs/heads/main also matches the end of this ref, so the exact comparison
    // below fails if the filter lets it through.
    host.repos.commit("acme/site.git", "x/refs/heads/main", {{"c.txt", "c"}}, "decoy");
    Agent agent(loop, host.service, dir / "home", GitSystem(), limits);

    // One ls-remote, as many requests as a run for one branch makes.
    const std::size_t before = host.server.requests().size();
    // The first run sets the measure. If it makes n requests, the run for three branches must add
    // just n more, giving 2n in all.
    EXPECT_EQ(co_await agent.git.resolveRemoteHead(project, "main"), main);
    const std::size_t oneRun = host.server.requests().size() - before;
    std::vector<std::string> branches{"main", "next", "nowhere"};
    const auto heads = co_await agent.git.resolveRemoteHeads(project, std::move(branches));
    // "nowhere" is asked for but has no entry: a missing branch is left out, not mapped to an
    // empty commit.
    EXPECT_EQ(heads, (std::map<std::string, std::string>{{"main", main}, {"next", next}}));
    EXPECT_EQ(host.server.requests().size() - before, 2 * oneRun);

    // Six callers at once, of a connection without a token yet, behind a slow remote: one token
    // request, never more than two Git processes, and all six answered.
    Agent fresh(loop, host.service, dir / "home-2", GitSystem(), limits);
    // Earlier requests of the other agent are in this count, so the check at the end looks at the
    // difference.
    const std::size_t tokenCalls = host.service.callCount("git token");
    // Slow replies keep each Git alive for many of the 10 ms samples taken below; quick ones could
    // slip between two samples unseen.
    host.server.setReplyDelay(300ms);
    int answered = 0;
    for (int caller = 0; caller < 6; ++caller) {
      // The coroutines hold references to locals of this one, which stays alive because it waits
      // until all six have answered.
      asio::co_spawn(
          loop,
          [&]() -> asio::awaitable<void> { answered += co_await fresh.git.resolveRemoteHead(project, "main") == main; },
          asio::detached);
    }
    int most = 0;
    asio::steady_timer tick(loop);
    while (answered < 6) {
      // Waiting on the timer between samples gives the loop back to the six callers, which run on
      // the same one.
      most = std::max(most, testing::runningChildrenNamed(::getpid(), "git"));
      tick.expires_after(10ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    // Equality checks both sides: more than two would break the bound, and fewer would mean that
    // the runs never overlapped.
    EXPECT_EQ(most, 2);
    EXPECT_EQ(host.service.callCount("git token"), tokenCalls + 1);
  });
}

// Fetches the middle one of three commits, so that neither the branch's head nor its first commit
// could pass for the one asked for.
TEST(GitAccessTest, FetchesOneCommitAtDepthOne) {
  testing::TempDir dir;
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    GitHost host(loop.get_executor(), dir / "remote");
    const records::Project project = host.addProject("acme", "site");
    const std::string first = host.repos.commit("acme/site.git", "main", {{"app.js", "one"}}, "first");
    const std::string second = host.repos.commit("acme/site.git", "main", {{"app.js", "two"}}, "second");
    host.repos.commit("acme/site.git", "main", {{"app.js", "three"}}, "third");
    Agent agent(loop, host.service, dir / "home");
    const auto repository = dir / "repo.git";
    // A bare repository without a configured remote is enough, since the fetch names its remote by
    // URL.
    testing::runGit({"init", "--quiet", "--bare", repository.string()}, dir.path());

    co_await agent.git.fetchCommit(project, repository, second);
    EXPECT_EQ(testing::runGit({"rev-parse", "--is-shallow-repository"}, repository), "true");
    EXPECT_EQ(testing::runGit({"rev-parse", "FETCH_HEAD"}, repository), second);
    // `cat-file -e` fails for an object that is absent. The parent of the fetched commit must be,
    // as depth 1 ends the history at that commit.
    EXPECT_THROW(testing::runGit({"cat-file", "-e", first}, repository), std::runtime_error);
    // A checkout shows that the commit's files came along, not just the commit object.
    testing::runGit({"worktree", "add", "--quiet", "--detach", (dir / "release").string(), second}, repository);
    EXPECT_EQ(readFile(dir / "release" / "app.js"), "two");

    const std::string missing(40, 'e');
    const std::string message = messageOf(co_await failureOf(agent.git.fetchCommit(project, repository, missing)));
    // The runner's message quotes the command line, which is how the missing commit's id gets into
    // it.
    EXPECT_THAT(message, AllOf(HasSubstr("Command failed with exit code"), HasSubstr(missing)));
  });
}

// Covers a token that the host rejects and one that is past its expiry. In both, Git must fail by
// itself: a prompt for a password would hang the run, hence the bound of five seconds.
TEST(GitAccessTest, RefusedTokensFailAtOnceWithoutPrompting) {
  testing::TempDir dir;
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    GitHost host(loop.get_executor(), dir / "remote");
    const records::Project project = host.addProject("acme", "site");
    host.repos.commit("acme/site.git", "main", {{"a", "a"}}, "first");

    // A token the code host does not know.
    {
      Agent agent(loop, host.service, dir / "home-wrong");
      // The expiry lies far ahead so that the agent takes the token as usable, and the refusal
      // comes from the code host.
      testing::Reply wrong = testing::Reply::json(
          R"({"accountLogin":"x","baseUrl":")" + host.server.baseUrl() +
          R"(","expiresAt":"2999-01-01T00:00:00.000Z","permissions":{},"token":"wrong-token-1234"})");
      host.service.server().route("POST", "/api/cli/git/token", wrong);
      const auto started = std::chrono::steady_clock::now();
      const std::string message = messageOf(co_await failureOf(agent.git.resolveRemoteHead(project, "main")));
      EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
      EXPECT_THAT(message, AllOf(HasSubstr("Authentication failed"), Not(HasSubstr("wrong-token-1234"))));
    }
    // A token of the service that has expired.
    {
      // A host of its own, because the first one's token route now answers with the wrong token.
      testing::GitHost other(loop.get_executor(), dir / "remote-2");
      const records::Project otherProject = other.addProject("acme", "site");
      other.repos.commit("acme/site.git", "main", {{"a", "a"}}, "first");
      // A negative lifetime makes each token expired from the moment it is issued.
      other.service.setGitTokenLifetime(-1s);
      Agent agent(loop, other.service, dir / "home-expired");
      const auto started = std::chrono::steady_clock::now();
      const std::string message = messageOf(co_await failureOf(agent.git.resolveRemoteHead(otherProject, "main")));
      EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
      EXPECT_THAT(message, HasSubstr("Authentication failed"));
      EXPECT_THAT(message, Not(HasSubstr(other.service.gitTokens().at(0))));
      // The expired token is not reused: the next run asks again.
      co_await failureOf(agent.git.resolveRemoteHead(otherProject, "main"));
      // The first token was stored too, but the cache does not hand it out after its expiry, so
      // two lookups make two requests.
      EXPECT_EQ(other.service.callCount("git token"), 2u);
    }
  });
}

// Each case blocks a different part of the work and expects the limit for that part to end it,
// recognised by the text of the failure.
TEST(GitAccessTest, StallingRemotesAndTricklingTokenRepliesFailWithinTheirLimits) {
  // Limits far shorter than the agent's own (ten seconds, a minute), so that the test is quick.
  GitLimits limits;
  limits.tokenRequest = 500ms;
  limits.stall = 1s;
  struct Case {
    const char* name;
    // Turns the healthy host into the faulty one of the case.
    std::function<void(GitHost&)> misbehave;
    // True to run fetchCommit, which transfers a pack; false to run resolveRemoteHead, which needs
    // none.
    bool fetch;
    std::string clue;
    // An upper bound with room to spare. The halted pack needs about 5 + 1 = 6 seconds, the window
    // plus the stall limit, and is given 12.
    std::chrono::seconds within;
  };
  // Git's HTTP transfer (curl) measures its speed over the last five seconds: once part of a pack has come,
  // the stall limit starts to count only when those bytes have left that window.
  const Case cases[] = {
      {"a remote that accepts and sends nothing",
       [](GitHost& host) { host.server.setReplyDelay(testing::Reply::kForever); }, false, "Operation too slow", 5s},
      {"a pack that stops halfway", [](GitHost& host) { host.server.stallPacksAfter(64); }, true, "Operation too slow",
       12s},
      {"a token reply that trickles",
       [](GitHost& host) {
         // The head of the reply comes at once and a piece of body every 100 ms, so neither a wait
         // for the head nor one for the next bytes would end it; the limit on the request as a
         // whole does.
         testing::Reply trickle = testing::Reply::json("{");
         trickle.framing = testing::Framing::chunked;
         trickle.endless = true;
         trickle.trickle = 100ms;
         host.service.misbehave("git token", trickle);
       },
       false, "Request timed out after 10000ms", 5s},
  };
  for (const Case& item : cases) {
    testing::TempDir dir;
    testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
      GitHost host(loop.get_executor(), dir / "remote");
      const records::Project project = host.addProject("acme", "site");
      const std::string head = host.repos.commit("acme/site.git", "main", {{"a.txt", "a"}}, "first");
      Agent agent(loop, host.service, dir / "home", GitSystem(), limits);
      const auto repository = dir / "repo.git";
      testing::runGit({"init", "--quiet", "--bare", repository.string()}, dir.path());
      // Called after the commit and the repository are in place, so that the fault meets the
      // agent's run and not the preparation.
      item.misbehave(host);

      const auto started = std::chrono::steady_clock::now();
      std::exception_ptr error;
      if (item.fetch) {
        error = co_await failureOf(agent.git.fetchCommit(project, repository, head));
      } else {
        error = co_await failureOf(agent.git.resolveRemoteHead(project, "main"));
      }
      // For the silent remote, five seconds also tells the stall limit from the 30 seconds that
      // ls-remote is given as a whole, which this test leaves unchanged.
      EXPECT_LT(std::chrono::steady_clock::now() - started, item.within) << item.name;
      EXPECT_THAT(messageOf(error), HasSubstr(item.clue)) << item.name;
      // A reply held forever and an endless body do not finish by themselves, so both servers are
      // stopped before the loop is left.
      host.server.server().stop();
      host.service.server().stop();
    });
  }
}

// Follows the token through two successful runs and a failing one, then searches every place it
// could have reached: arguments, environment, credential store, repository, error text and
// console.
TEST(GitAccessTest, TokenTravelsOnlyInTheEnvironment) {
  testing::TempDir dir;
  // A Git on PATH that records its arguments and environment, then runs the real one.
  const auto record = dir / "git-calls.log";
  // Each argument is logged in brackets, so that its bounds can be checked, and each variable
  // behind "ENV ". The real Git is run by its full path, since the bare name would find this
  // script again.
  writeScript(dir / "bin" / "git",
              "#!/bin/sh\n"
              "{ printf 'ARGS'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n'; "
              "env | sed 's/^/ENV /'; } >> '" +
                  record.string() +
                  "'\n"
                  "exec /usr/bin/git \"$@\"\n");
  // Put in front of the old PATH, so the script is found first while the tools it uses, such as
  // env and sed, stay reachable.
  const ScopedEnv path("PATH", (dir / "bin").string() + ":" + ::getenv("PATH"));
  // A credential helper of the user's that would store every credential Git approves.
  const auto store = dir / "stored-credentials";
  std::ofstream(dir / "gitconfig") << "[credential]\n\thelper = store --file=" << store.string() << "\n";
  const ScopedEnv config("GIT_CONFIG_GLOBAL", (dir / "gitconfig").string());

  // Declared outside the loop so that the checks can run after the host and the agent are gone.
  std::string output;
  std::string failure;
  std::string token;
  std::string remote;
  const std::string missing(40, 'd');
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    GitHost host(loop.get_executor(), dir / "remote");
    const records::Project project = host.addProject("acme", "site");
    const std::string head = host.repos.commit("acme/site.git", "main", {{"a", "a"}}, "first");
    Agent agent(loop, host.service, dir / "home");
    const auto repository = dir / "repo.git";
    testing::runGit({"init", "--quiet", "--bare", repository.string()}, dir.path());

    EXPECT_EQ(co_await agent.git.resolveRemoteHead(project, "main"), head);
    co_await agent.git.fetchCommit(project, repository, head);
    failure = messageOf(co_await failureOf(agent.git.fetchCommit(project, repository, missing)));
    output = agent.console.out() + agent.console.err();
    token = host.service.gitTokens().at(0);
    remote = "[http://x-access-token@" + host.server.baseUrl().substr(7) + "/acme/site.git]";
  });
  // An assertion that ends the test, because the searches below need a real token: an empty string
  // is found in any text.
  ASSERT_EQ(token.size(), 68u);  // "cfg_" and 64 hexadecimal digits

  std::istringstream lines(readFile(record));
  int authenticated = 0;
  for (std::string line; std::getline(lines, line);) {
    // Calls that do not name the remote, such as the `git --version` probes, are recorded as well
    // but not counted.
    if (line.starts_with("ARGS") && line.find(remote) != std::string::npos) {
      ++authenticated;
      EXPECT_THAT(line, ::testing::StartsWith("ARGS [-c] [credential.helper=] "));
    }
    if (line.find(token) == std::string::npos) continue;
    // The whole line is compared, so the token may appear as the value of this one variable and
    // nowhere else in the log.
    EXPECT_EQ(line, "ENV CAIRNFIELD_GIT_TOKEN=" + token);
  }
  // One ls-remote, one fetch that succeeds and one that fails.
  EXPECT_EQ(authenticated, 3);
  EXPECT_THAT(readFile(record),
              AllOf(HasSubstr("ENV GIT_TERMINAL_PROMPT=0\n"),
                    HasSubstr("ENV GIT_ASKPASS=" +
                              (dir / "home" / ".config" / "cairnfield" / "git-askpass.sh").string() + "\n")));
  // The store helper creates its file with the first credential Git hands it, so the missing file
  // shows that the helper was cleared for these runs.
  EXPECT_FALSE(std::filesystem::exists(store)) << readFile(store);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "repo.git")) {
    if (entry.is_regular_file()) {
      EXPECT_THAT(readFile(entry.path()), Not(HasSubstr(token))) << entry.path();
    }
  }
  // The failure quotes the command, so it must name the commit and yet be free of the token.
  EXPECT_THAT(failure, AllOf(HasSubstr(missing), Not(HasSubstr(token))));
  EXPECT_THAT(output, Not(HasSubstr(token)));
}

// A bin directory with nothing but fakes: a Git that is missing until the fake sudo (or
// xcode-select) installs one, both recording how they were called.
struct FakeInstallers {
  // `bin` is declared before `calls`, and both are set before the script texts below are put
  // together from them.
  explicit FakeInstallers(const testing::TempDir& dir, int sudoStatus, bool installs)
      : bin(dir / "bin"), calls(dir / "installer-calls.log") {
    // The redirection overwrites the failing Git but keeps its file mode, so the new script is
    // executable without a chmod. The scripts use shell built-ins, because PATH leads to this
    // directory alone.
    const std::string install =
        installs ? "printf '#!/bin/sh\\nexec /usr/bin/git \"$@\"\\n' > '" + (bin / "git").string() + "'\n" : "";
    const std::string recordAndInstall = "printf '%s\\n' \"$0 $*\" >> '" + calls.string() + "'\n" + install;
    // 127 is the status with which a shell reports a command that it cannot find.
    writeScript(bin / "git", "#!/bin/sh\nexit 127\n");
    // This sudo records its arguments and does not run them, so no package manager is started on
    // the test machine.
    writeScript(bin / "sudo", "#!/bin/sh\n" + recordAndInstall + "exit " + std::to_string(sudoStatus) + "\n");
    writeScript(bin / "xcode-select", "#!/bin/sh\n" + recordAndInstall);
  }

  // The scripts log $0, which is their full path. Taking "<bin>/" off, the extra 1 being the
  // slash, turns "<bin>/sudo apt-get update" into "sudo apt-get update", the same on every run.
  std::string recorded() const {
    std::string text = readFile(calls);
    for (std::size_t at; (at = text.find(bin.string() + "/")) != std::string::npos;)
      text.erase(at, bin.string().size() + 1);
    return text;
  }

  std::filesystem::path bin;
  std::filesystem::path calls;
};

// Walks ensure through success, a failing installer, an installer that succeeds without effect,
// and macOS without Homebrew.
TEST(GitAccessTest, EnsureInstallsGitOnlyWhenItIsMissing) {
  struct Case {
    const char* name;
    std::string os;
    // nullopt leaves the release file out; the distribution is then unknown and apt-get is chosen.
    std::optional<std::string> osRelease;
    // With 3, the first command fails and the second must not be tried, so the record ends after
    // "apt-get update".
    int sudoStatus;
    bool installs;
    // The commands expected in the record, in order, one to a line.
    std::string calls;
    std::string failure;
    std::string out;
  };
  // Errors go to the console's error stream, information and success to its output, so the two are
  // compared separately.
  const std::string missingLine = "[error] [cairnfield] git is not installed. attempting to install it now\n";
  const Case cases[] = {
      {"installed", host::kLinux.data(), "NAME=Rocky\nID=\"rocky\"\n", 0, true, "sudo dnf install -y git\n", "",
       "[info] [cairnfield] running: sudo dnf install -y git\n"
       "[success] [cairnfield] git installed\n"},
      {"first command fails", host::kLinux.data(), std::nullopt, 3, false, "sudo apt-get update\n",
       "Command failed with exit code 3: sudo apt-get update", "[info] [cairnfield] running: sudo apt-get update\n"},
      {"still missing", host::kLinux.data(), "ID=debian\n", 0, false,
       "sudo apt-get update\nsudo apt-get install -y git\n",
       "git is still unavailable after installation. install git with your system package manager (e.g. sudo "
       "apt-get install git), then re-run setup",
       "[info] [cairnfield] running: sudo apt-get update\n"
       "[info] [cairnfield] running: sudo apt-get install -y git\n"},
      {"macOS without Homebrew", host::kDarwin.data(), std::nullopt, 0, false, "xcode-select --install\n",
       "git is still unavailable after installation. install git via homebrew (brew install git) or the xcode "
       "command line tools (xcode-select --install), then re-run setup",
       "[info] [cairnfield] running: xcode-select --install\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so that a Git installed by one is not found by the next.
    testing::TempDir dir;
    const FakeInstallers fakes(dir, c.sudoStatus, c.installs);
    // The fakes replace PATH altogether. The machine's own Git and brew are out of reach, which
    // makes Git missing and Homebrew absent wherever the test runs.
    const ScopedEnv path("PATH", fakes.bin.string());
    GitSystem system;
    system.os = c.os;
    system.osReleaseFile = dir / "os-release";
    if (c.osRelease) std::ofstream(system.osReleaseFile) << *c.osRelease;

    testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
      testing::FakeService service(loop.get_executor());
      Agent agent(loop, service, dir / "home", system);
      const std::string failure = messageOf(co_await failureOf(agent.git.ensure()));
      EXPECT_THAT(failure, ::testing::StartsWith(c.failure));
      EXPECT_EQ(agent.console.err(), missingLine);
      EXPECT_EQ(agent.console.out(), c.out);
      // With Git present, ensure installs nothing and logs nothing.
      if (c.installs) {
        // The probe is run again rather than remembered, and now finds the Git that the fake
        // installed. The unchanged console texts show that no installer was started.
        co_await agent.git.ensure();
        std::vector<std::string> arguments{"--version"};
        const exec::RunResult version = co_await agent.git.run(std::move(arguments), exec::RunOptions());
        EXPECT_THAT(version.stdout, HasSubstr("git version"));
        EXPECT_EQ(agent.console.err(), missingLine);
        EXPECT_EQ(agent.console.out(), c.out);
      }
    });
    // Read after the second ensure as well, so an installation repeated by it would show up as
    // extra lines.
    EXPECT_EQ(fakes.recorded(), c.calls);
  }
}

}  // namespace
}  // namespace cairnfield::git
