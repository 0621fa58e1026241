#include "agent/deploy/release_workspace.hpp"

#include "agent/base/pass_through.hpp"
#include "agent/base/text.hpp"
#include "agent/deploy/remove_tree.hpp"
#include "agent/host/processes/log_writer.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

namespace cairnfield::releases {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

bool isDirectory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// Anything at the path, a dangling symbolic link included.
bool existsAt(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

}  // namespace

ReleaseWorkspace::ReleaseWorkspace(StatePaths paths, git::GitAccess& git, log::Logger logger)
    : paths_(std::move(paths)), git_(git), logger_(std::move(logger)) {}

fs::path ReleaseWorkspace::projectDir(std::string_view projectId) const { return paths_.projectsDir() / projectId; }

fs::path ReleaseWorkspace::releaseDir(std::string_view projectId, std::string_view releaseId) const {
  return projectDir(projectId) / "releases" / releaseId;
}

fs::path ReleaseWorkspace::buildLogPath(std::string_view projectId, std::string_view releaseId) const {
  return projectDir(projectId) / "logs" / ("build-" + std::string(releaseId) + ".log");
}

fs::path ReleaseWorkspace::appLogPath(std::string_view projectId) const {
  return projectDir(projectId) / "logs" / "app.log";
}

asio::awaitable<void> ReleaseWorkspace::gitInRepository(std::string projectId, std::vector<std::string> arguments) {
  exec::RunOptions options;
  options.cwd = projectDir(projectId) / "repo.git";
  co_await git_.run(std::move(arguments), std::move(options));
}

asio::awaitable<bool> ReleaseWorkspace::isWorktreeAt(fs::path directory, std::string commitSha) {
  if (!isDirectory(directory)) co_return false;
  exec::RunOptions options;
  options.cwd = std::move(directory);
  std::vector<std::string> arguments{"rev-parse", "--absolute-git-dir", "HEAD"};
  try {
    const exec::RunResult result = co_await git_.run(std::move(arguments), std::move(options));
    const std::vector<std::string_view> lines = splitLines(trimmed(result.stdout));
    // `git worktree add` locks the new tree ("initializing") until its checkout is done; a tree
    // still locked was left halfway by a Git run that was killed, with its files missing.
    co_return lines.size() == 2 && trimmed(lines[1]) == commitSha && !existsAt(fs::path(trimmed(lines[0])) / "locked");
  } catch (const std::exception&) {
    if (mustPropagate(std::current_exception())) throw;
  }
  co_return false;
}

asio::awaitable<fs::path> ReleaseWorkspace::ensureBareRepo(std::string projectId) {
  fs::path repository = projectDir(projectId) / "repo.git";
  // The directory is made before `git init` runs, and an init killed halfway leaves some of these
  // out; initialising an existing repository again is harmless and fills them in.
  const bool complete = existsAt(repository / "HEAD") && existsAt(repository / "config") &&
                        isDirectory(repository / "objects") && isDirectory(repository / "refs");
  if (complete) co_return repository;
  fs::create_directories(repository);
  std::vector<std::string> arguments{"init", "--bare", repository.string()};
  co_await git_.run(std::move(arguments), exec::RunOptions());
  co_return repository;
}

asio::awaitable<void> ReleaseWorkspace::removeWorktree(std::string projectId, fs::path directory) {
  bool removed = false;
  // Forced twice: a tree whose `git worktree add` was killed is still locked.
  std::vector<std::string> arguments{"worktree", "remove", "--force", "--force", directory.string()};
  try {
    co_await gitInRepository(std::move(projectId), std::move(arguments));
    removed = true;
  } catch (const std::exception&) {
    if (mustPropagate(std::current_exception())) throw;
    removed = false;
  }
  if (!removed) co_await removeTree(std::move(directory));
}

asio::awaitable<fs::path> ReleaseWorkspace::ensure(records::Project project, std::string commitSha,
                                                   std::string releaseId) {
  fs::path directory = releaseDir(project.id, releaseId);
  if (co_await isWorktreeAt(directory, commitSha)) co_return directory;

  const fs::path repository = co_await ensureBareRepo(project.id);
  if (existsAt(directory)) co_await removeWorktree(project.id, directory);
  std::vector<std::string> prune{"worktree", "prune"};
  co_await gitInRepository(project.id, std::move(prune));
  removeStaleShallowLock(repository);
  logger_.info("📦 fetching " + project.name + "@" + commitSha);
  co_await git_.fetchCommit(project, repository, commitSha);
  // Forced twice: the path may still be registered to a tree that a killed `git worktree add`
  // left locked before it made the directory, which `git worktree prune` keeps.
  std::vector<std::string> add{"worktree", "add", "--detach", "--force", "--force", directory.string(), commitSha};
  co_await gitInRepository(project.id, std::move(add));
  co_return directory;
}

void ReleaseWorkspace::removeStaleShallowLock(const fs::path& repository) {
  const fs::path lock = repository / "shallow.lock";
  if (!existsAt(lock)) return;
  std::error_code error;
  fs::remove(lock, error);
  if (error) throw std::system_error(error, "cannot remove the stale lock " + lock.string());
  logger_.warn("🔓 removed " + lock.string() + ", left by a git fetch that did not finish");
}

asio::awaitable<void> ReleaseWorkspace::prune(std::string projectId, std::vector<std::string> keptReleaseIds) {
  const fs::path releases = projectDir(projectId) / "releases";
  if (!isDirectory(releases)) co_return;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(releases)) names.push_back(entry.path().filename().string());
  for (const std::string& name : names) {
    if (std::find(keptReleaseIds.begin(), keptReleaseIds.end(), name) != keptReleaseIds.end()) continue;
    co_await removeWorktree(projectId, releases / name);
    processes::removeKeptLog(buildLogPath(projectId, name));
  }
  std::vector<std::string> arguments{"worktree", "prune"};
  co_await gitInRepository(std::move(projectId), std::move(arguments));
}

asio::awaitable<void> ReleaseWorkspace::removeAll(std::string projectId) { co_await removeTree(projectDir(projectId)); }

}  // namespace cairnfield::releases
