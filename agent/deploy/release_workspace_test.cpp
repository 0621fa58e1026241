/*
 * Runs ReleaseWorkspace against a code host set up for the test, in a temporary directory, and
 * checks what it leaves on disk. World wires the host, the agent's state paths, the API client and
 * Git access to one workspace. The tests make commits on the host, await workspace calls inside
 * runLoop, then compare files, separate git queries and the captured console text. Apart from
 * plain reuse and replacement, they put a repository into the states that killed Git runs leave
 * and expect the next ensure to repair it.
 */
#include "agent/deploy/release_workspace.hpp"

#include "agent/deploy/release_id.hpp"
#include "agent/state/credentials.hpp"
#include "tests/support/capture_console.hpp"
#include "tests/support/git_host.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace cairnfield::releases {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::GitHost;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

using cairnfield::testing::readFile;

// Only the direct entries are listed. A set makes the comparison independent of the order in which
// the directory is read.
std::set<std::string> namesIn(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

// A code host with one project and the agent's release workspace for it.
struct World {
  // The initialisers lean on earlier members: project needs host, api needs host, paths and
  // console, and workspace needs git.
  World(asio::io_context& loop, const testing::TempDir& dir)
      : host(loop.get_executor(), dir / "remote"),
        project(host.addProject("acme", "site")),
        paths(dir / "home"),
        console(loop),
        api(settingsFor(host.service), paths, console.logger("cairnfield")),
        git(paths, api, console.logger("cairnfield")),
        workspace(paths, git, console.logger("cairnfield")) {
    // The identity is stored under `paths` once all members exist, and so before a test can call
    // ensure.
    saveAgentIdentity(paths, {host.service.agentId(), "machine", host.service.issueAgentToken()});
  }

  // Static, because the constructor calls it while members are still being built; it reads nothing
  // but the service passed in.
  static BuildSettings settingsFor(const testing::FakeService& service) {
    BuildSettings settings;
    settings.authBaseUrl = service.baseUrl();
    return settings;
  }

  // The content goes into index.html on main, so a test can tell from that file which commit a
  // tree holds. The result is the id that tests compare with HEAD.
  std::string commit(const std::string& content) {
    return host.repos.commit("acme/site.git", "main", {{"index.html", content}}, content);
  }

  // A release id of the project's configuration with another build timeout.
  std::string releaseId(const std::string& commitSha, int buildTimeout = 120) {
    // Works on a copy, so project.config stays as it was. The timeout only serves to get a
    // different digest: the same commit with 120 and with 300 gives two ids and hence two release
    // directories.
    records::ProjectConfig config = project.config;
    config.buildTimeout = buildTimeout;
    return toReleaseId(commitSha, config);
  }

  // The whole line with its newline, so that comparing it with the full console output also proves
  // that nothing else was logged.
  std::string fetchLine(const std::string& commitSha) const {
    return "[info] [cairnfield] 📦 fetching site@" + commitSha + "\n";
  }

  // Members are built in this order and destroyed in reverse. Keep git before workspace, which
  // holds a reference to it, and host first, since project and api are made from it.
  GitHost host;
  records::Project project;
  StatePaths paths;
  testing::CaptureConsole console;
  ApiClient api;
  git::GitAccess git;
  ReleaseWorkspace workspace;
};

// Only path arithmetic is tested: the loop is never run, and the home directory need not exist.
TEST(ReleaseWorkspaceTest, PathsLieInTheProjectDirectory) {
  const StatePaths paths("/home/ada");
  asio::io_context loop;
  testing::CaptureConsole console(loop);
  ApiClient api(BuildSettings(), paths, console.logger("cairnfield"));
  git::GitAccess git(paths, api, console.logger("cairnfield"));
  const ReleaseWorkspace workspace(paths, git, console.logger("cairnfield"));
  const fs::path project = "/home/ada/.config/cairnfield/projects/p-1";
  EXPECT_EQ(workspace.projectDir("p-1"), project);
  EXPECT_EQ(workspace.releaseDir("p-1", "abc-0123456789ab"), project / "releases" / "abc-0123456789ab");
  EXPECT_EQ(workspace.buildLogPath("p-1", "abc-0123456789ab"), project / "logs" / "build-abc-0123456789ab.log");
  EXPECT_EQ(workspace.appLogPath("p-1"), project / "logs" / "app.log");
}

TEST(ReleaseWorkspaceTest, EnsureFetchesOnceAndReusesAReleaseAtItsCommit) {
  testing::TempDir dir;
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    World world(loop, dir);
    const std::string first = world.commit("one");
    const std::string second = world.commit("two");
    const std::string id = world.releaseId(first);

    const fs::path release = co_await world.workspace.ensure(world.project, first, id);
    EXPECT_EQ(release, world.workspace.releaseDir(world.project.id, id));
    EXPECT_EQ(testing::runGit({"rev-parse", "HEAD"}, release), first);
    EXPECT_EQ(readFile(release / "index.html"), "one");
    const fs::path repository = world.workspace.projectDir(world.project.id) / "repo.git";
    // The first answer shows a repository without a working tree of its own, the second that the
    // fetch was shallow.
    EXPECT_EQ(testing::runGit({"rev-parse", "--is-bare-repository", "--is-shallow-repository"}, repository),
              "true\ntrue");
    EXPECT_EQ(world.console.out(), world.fetchLine(first));

    // The same commit and release id again: nothing fetched, nothing asked, nothing logged.
    const auto requests = world.host.server.requests().size();
    // isWorktreeAt finds the tree at its commit and unlocked, so ensure returns before it reaches
    // the repository or the host.
    EXPECT_EQ(co_await world.workspace.ensure(world.project, first, id), release);
    EXPECT_EQ(world.host.server.requests().size(), requests);
    EXPECT_EQ(world.host.service.callCount("git token"), 1u);
    EXPECT_EQ(world.console.out(), world.fetchLine(first));

    // Another configuration of the same commit gets a tree of its own.
    const std::string otherId = world.releaseId(first, 300);
    // Reuse is decided by the release directory alone. This id has no directory yet, so ensure
    // fetches again, although the repository already has the commit, and a second fetch line is
    // logged.
    const fs::path other = co_await world.workspace.ensure(world.project, first, otherId);
    EXPECT_NE(other, release);
    EXPECT_EQ(testing::runGit({"rev-parse", "HEAD"}, other), first);
    EXPECT_EQ(world.console.out(), world.fetchLine(first) + world.fetchLine(first));
    EXPECT_TRUE(fs::exists(release / "index.html"));

    // A release directory at another commit, an ordinary directory and a plain file are all
    // replaced by a working tree at the commit.
    const fs::path moved = co_await world.workspace.ensure(world.project, second, id);
    EXPECT_EQ(moved, release);
    EXPECT_EQ(readFile(release / "index.html"), "two");
    const std::string plainId = world.releaseId(second, 400);
    // Git has no working tree registered here, so `git worktree remove` fails and removeWorktree
    // falls back to deleting the directory tree.
    fs::create_directories(world.workspace.releaseDir(world.project.id, plainId) / "junk");
    const std::string fileId = world.releaseId(second, 500);
    // For a file, isWorktreeAt answers false without running Git, yet existsAt still finds it, so
    // it is removed before the tree is added.
    std::ofstream(world.workspace.releaseDir(world.project.id, fileId)) << "not a directory";
    const std::vector<std::string> replacedIds{plainId, fileId};
    for (const auto& replacedId : replacedIds) {
      const fs::path replaced = co_await world.workspace.ensure(world.project, second, replacedId);
      EXPECT_EQ(testing::runGit({"rev-parse", "HEAD"}, replaced), second);
      // The exact set shows that "junk" is gone. The .git entry is what links the tree to the bare
      // repository.
      EXPECT_EQ(namesIn(replaced), (std::set<std::string>{".git", "index.html"}));
    }
    // Every replaced tree is a registered working tree; none is left over.
    const std::string worktrees = testing::runGit({"worktree", "list", "--porcelain"}, repository);
    // In the porcelain listing each entry starts with a "worktree " line, so counting that word
    // counts the trees. The four releases are id, otherId, plainId and fileId; the move to the
    // second commit reused id and adds none.
    std::size_t count = 0;
    for (std::size_t at = worktrees.find("worktree "); at != std::string::npos;
         at = worktrees.find("worktree ", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 5u);  // the bare repository and four releases
  });
}

// What a Git run killed halfway (with the agent that ran it) leaves in a project's repository, as
// the states that the kills of a daemon left behind: the next ensure still gives a whole working
// tree at its commit.
TEST(ReleaseWorkspaceTest, EnsureRecoversFromGitRunsKilledHalfway) {
  struct Leftover {
    const char* what;
    // Done to the repository and to the release of the first commit that a first ensure made.
    std::function<void(const fs::path& repository, const fs::path& release)> leave;
    // Whether the next ensure is of a new commit, which must be fetched; else of the same release.
    bool newCommit;
  };
  // Git keeps the records of a linked tree in the repository under worktrees/, here named after
  // the release directory. isWorktreeAt looks for the `locked` file in that same place, through
  // the path that rev-parse prints.
  const auto lockAsInitializing = [](const fs::path& repository, const fs::path& release) {
    testing::writeFile(repository / "worktrees" / release.filename() / "locked", "initializing");
  };
  // The first two cases need a new commit: for the old one ensure would find a release to reuse,
  // or at least would not be sure to reach the fetch and the repository check that they are about.
  const std::vector<Leftover> leftovers = {
      {"a fetch killed while it held shallow.lock",
       [](const fs::path& repository, const fs::path&) { testing::writeFile(repository / "shallow.lock", ""); }, true},
      {"a git init killed after it made the directory",
       [](const fs::path& repository, const fs::path&) {
         // An empty directory lacks HEAD, config, objects and refs, so ensureBareRepo has to run
         // `git init` again instead of trusting that the directory exists.
         fs::remove_all(repository);
         fs::create_directories(repository);
       },
       true},
      {"a worktree add killed before its checkout",
       [&](const fs::path& repository, const fs::path& release) {
         lockAsInitializing(repository, release);
         // HEAD still names the right commit after this, so the lock is the only sign by which
         // isWorktreeAt can tell that the files are missing.
         fs::remove(repository / "worktrees" / release.filename() / "index");
         fs::remove(release / "index.html");
       },
       false},
      {"a worktree add killed before it made the directory",
       [&](const fs::path& repository, const fs::path& release) {
         lockAsInitializing(repository, release);
         // The directory is gone but its locked record stays, and `git worktree prune` skips
         // locked records. Adding the tree again at this path works only because ensure passes
         // --force twice.
         fs::remove_all(release);
       },
       false},
  };
  for (const auto& leftover : leftovers) {
    SCOPED_TRACE(leftover.what);
    // Each case gets its own directory and World, so the damage done in one cannot reach the next.
    testing::TempDir dir;
    const auto recover = [&](asio::io_context& loop) -> asio::awaitable<void> {
      World world(loop, dir);
      const std::string first = world.commit("one");
      const fs::path release = co_await world.workspace.ensure(world.project, first, world.releaseId(first));
      const fs::path repository = world.workspace.projectDir(world.project.id) / "repo.git";
      leftover.leave(repository, release);

      const std::string commit = leftover.newCommit ? world.commit("two") : first;
      // With a new commit the id, and so the directory, is new as well; otherwise the damaged
      // release itself is asked for again.
      const fs::path again = co_await world.workspace.ensure(world.project, commit, world.releaseId(commit));
      EXPECT_EQ(testing::runGit({"rev-parse", "HEAD"}, again), commit);
      EXPECT_EQ(readFile(again / "index.html"), leftover.newCommit ? "two" : "one");
      // A lock left behind would make isWorktreeAt reject the tree on every later call.
      EXPECT_THAT(testing::runGit({"worktree", "list", "--porcelain"}, repository),
                  ::testing::Not(HasSubstr("locked")));
    };
    // An exception is reported as a failure of this case, and the remaining leftovers are still
    // tried.
    EXPECT_NO_THROW(testing::runLoop(recover));
  }
}

TEST(ReleaseWorkspaceTest, PruneKeepsTheListedReleasesAndTheirLogs) {
  testing::TempDir dir;
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    World world(loop, dir);
    const std::string commit = world.commit("one");
    const std::string kept = world.releaseId(commit);
    const std::string dropped = world.releaseId(commit, 200);
    co_await world.workspace.ensure(world.project, commit, kept);
    co_await world.workspace.ensure(world.project, commit, dropped);
    const fs::path releases = world.workspace.projectDir(world.project.id) / "releases";
    // Prune goes by the names in the releases directory, whatever they are. This file is no
    // working tree, so it tests the fallback to plain deletion.
    std::ofstream(releases / "stray-file") << "x";
    for (const auto& name : {kept, dropped, std::string("stray-file"), std::string("orphan")}) {
      // buildLogPath only computes a path, so the logs directory has to be made first.
      fs::create_directories(world.workspace.buildLogPath(world.project.id, name).parent_path());
      std::ofstream(world.workspace.buildLogPath(world.project.id, name)) << "built\n";
    }

    std::vector<std::string> keep{kept};
    co_await world.workspace.prune(world.project.id, keep);
    EXPECT_EQ(namesIn(releases), std::set<std::string>{kept});
    // The log of "orphan" survives because no entry of that name stands in releases: prune deletes
    // logs only along with the entries it removes.
    EXPECT_EQ(namesIn(world.workspace.projectDir(world.project.id) / "logs"),
              (std::set<std::string>{"build-" + kept + ".log", "build-orphan.log"}));
    const std::string worktrees =
        testing::runGit({"worktree", "list", "--porcelain"}, world.workspace.projectDir(world.project.id) / "repo.git");
    EXPECT_THAT(worktrees, HasSubstr(kept));
    EXPECT_THAT(worktrees, ::testing::Not(HasSubstr(dropped)));

    // A project without releases runs no Git at all: there is not even a repository to run it in.
    std::vector<std::string> none;
    // Prune returns as soon as it sees that the releases directory is missing, and it must not
    // create the project directory on the way.
    co_await world.workspace.prune("no-such-project", none);
    EXPECT_FALSE(fs::exists(world.workspace.projectDir("no-such-project")));

    co_await world.workspace.removeAll(world.project.id);
    EXPECT_FALSE(fs::exists(world.workspace.projectDir(world.project.id)));
    // The second call finds nothing to delete and must still finish without an error.
    co_await world.workspace.removeAll(world.project.id);
  });
}

}  // namespace
}  // namespace cairnfield::releases
