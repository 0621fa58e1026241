/*
 * Builds commits in bare repositories with Git's low-level commands, each run to its end on a
 * private event loop. A commit starts from the branch's current tree in a temporary index, gets
 * the given files as blobs, is written as tree and commit objects, and only then becomes the
 * branch's tip. Fixed identities and dates make the ids repeatable: the same tree, parents and
 * message give the same commit id.
 */
#include "tests/support/git_repos.hpp"

#include "agent/exec/command_runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <stdexcept>

namespace cairnfield::testing {

namespace asio = boost::asio;

namespace {

// Fixed identities and no configuration of the user's or the system's.
std::map<std::string, std::string> isolated(std::map<std::string, std::string> env) {
  // `emplace` leaves an existing entry alone, so a value that the caller passes, such as another
  // GIT_AUTHOR_DATE, wins over these defaults.
  env.emplace("GIT_CONFIG_NOSYSTEM", "1");
  env.emplace("GIT_CONFIG_GLOBAL", "/dev/null");
  env.emplace("GIT_AUTHOR_NAME", "Test Author");
  env.emplace("GIT_AUTHOR_EMAIL", "author@example.com");
  env.emplace("GIT_AUTHOR_DATE", "1700000000 +0000");
  env.emplace("GIT_COMMITTER_NAME", "Test Author");
  env.emplace("GIT_COMMITTER_EMAIL", "author@example.com");
  env.emplace("GIT_COMMITTER_DATE", "1700000000 +0000");
  return env;
}

}  // namespace

std::string runGit(const std::vector<std::string>& arguments, const std::filesystem::path& cwd,
                   const std::map<std::string, std::string>& env) {
  exec::RunOptions options;
  options.cwd = cwd;
  options.env = isolated(env);
  // A loop of its own, so that the call also works inside a test's coroutine.
  asio::io_context loop;
  auto result = asio::co_spawn(loop, exec::run("/usr/bin/git", arguments, std::move(options)), asio::use_future);
  // Returns once the command has ended, so the future below is ready and `get` does not block; a
  // failure of the command is rethrown there.
  loop.run();
  try {
    return result.get().stdout;
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string("git fixture: ") + error.what());
  }
}

GitRepos::GitRepos(std::filesystem::path root) : root_(std::move(root)) { std::filesystem::create_directories(root_); }

std::filesystem::path GitRepos::create(const std::string& name, const std::string& defaultBranch) {
  const auto repository = path(name);
  std::filesystem::create_directories(repository);
  runGit({"init", "--quiet", "--bare", "--initial-branch=" + defaultBranch, repository.string()}, root_);
  return repository;
}

std::string GitRepos::commit(const std::string& name, const std::string& branch,
                             const std::map<std::string, std::string>& files, const std::string& message) {
  const auto repository = path(name);
  // The counter gives each call a directory of its own, even when an earlier commit threw and left
  // its directory behind.
  const auto scratch = root_ / (".scratch-" + std::to_string(++scratchCount_));
  std::filesystem::create_directories(scratch);
  // Passed just to the commands that read or write the index, which keeps the staging outside the
  // repository.
  const std::map<std::string, std::string> index{{"GIT_INDEX_FILE", (scratch / "index").string()}};

  std::string parent;
  try {
    parent = runGit({"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}, repository);
  } catch (const std::runtime_error&) {
    // A new branch: the commit has no parent.
  }
  if (parent.empty()) {
    // Starting from the parent's tree keeps the files that this commit does not name; a new branch
    // starts with nothing.
    runGit({"read-tree", "--empty"}, repository, index);
  } else {
    runGit({"read-tree", parent}, repository, index);
  }
  int fileCount = 0;
  for (const auto& [file, content] : files) {
    // Numbered names avoid creating directories for a path such as "src/app.js"; the real path
    // enters with the index entry.
    const auto contentFile = scratch / ("blob-" + std::to_string(++fileCount));
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // Git reads it.
    std::ofstream(contentFile, std::ios::binary) << content;
    const std::string blob = runGit({"hash-object", "-w", contentFile.string()}, repository);
    // `--add` is needed for a path that the index does not hold yet; 100644 is the mode of a
    // regular, non-executable file.
    runGit({"update-index", "--add", "--cacheinfo", "100644," + blob + "," + file}, repository, index);
  }
  const std::string tree = runGit({"write-tree"}, repository, index);
  std::vector<std::string> commitTree{"commit-tree", tree, "-m", message};
  if (!parent.empty()) commitTree.insert(commitTree.end(), {"-p", parent});
  const std::string commitSha = runGit(commitTree, repository);
  // The branch moves last, so a failure in an earlier step leaves it at its old commit.
  setBranch(name, branch, commitSha);
  std::filesystem::remove_all(scratch);
  return commitSha;
}

// The old tip is not compared, so a branch can also be moved backwards or to an unrelated commit.
void GitRepos::setBranch(const std::string& name, const std::string& branch, const std::string& commitSha) {
  runGit({"update-ref", "refs/heads/" + branch, commitSha}, path(name));
}

std::string GitRepos::git(const std::string& name, const std::vector<std::string>& arguments) const {
  return runGit(arguments, path(name));
}

}  // namespace cairnfield::testing
