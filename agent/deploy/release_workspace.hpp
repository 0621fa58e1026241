#pragma once
// The directories of each project below the projects directory: one bare Git repository that
// receives shallow fetches of single commits, one linked working tree per release, and the
// build and application logs. Releases are created, reused, pruned and deleted here.

#include "agent/host/git/git_access.hpp"
#include "agent/log/logger.hpp"
#include "agent/records/project.hpp"
#include "agent/state/state_paths.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace cairnfield::releases {

// The release workspace of one agent process; `git` must outlive it. Work on one project must
// not overlap; different projects may be worked on at the same time.
class ReleaseWorkspace {
 public:
  ReleaseWorkspace(StatePaths paths, git::GitAccess& git, log::Logger logger);

  // `<projects directory>/<projectId>`.
  std::filesystem::path projectDir(std::string_view projectId) const;
  // `releases/<releaseId>` in the project directory.
  std::filesystem::path releaseDir(std::string_view projectId, std::string_view releaseId) const;
  // `logs/build-<releaseId>.log` in the project directory; nothing is created.
  std::filesystem::path buildLogPath(std::string_view projectId, std::string_view releaseId) const;
  // `logs/app.log` in the project directory; nothing is created.
  std::filesystem::path appLogPath(std::string_view projectId) const;

  // The release directory with its working tree at the commit. A directory already at the
  // commit is returned as it is, with nothing fetched or logged; otherwise whatever stands there
  // is removed, the commit is fetched into the bare repository ("📦 fetching <name>@<commit>")
  // and a detached working tree is added at it. Raises the error of the first step that fails.
  boost::asio::awaitable<std::filesystem::path> ensure(records::Project project, std::string commitSha,
                                                       std::string releaseId);

  // True when `directory` exists, `git rev-parse HEAD` in it prints exactly the commit and its
  // working tree is not locked as one whose creation never finished; false when Git fails for any
  // reason. Cancellation and fatal errors pass through.
  boost::asio::awaitable<bool> isWorktreeAt(std::filesystem::path directory, std::string commitSha);

  // The project's bare repository, `repo.git`, initialised when the directory is missing; an
  // existing directory is used without further test.
  boost::asio::awaitable<std::filesystem::path> ensureBareRepo(std::string projectId);

  // Removes a release directory as a working tree of the repository (also a locked one), or, when
  // Git fails, as a plain directory tree. Cancellation and fatal errors pass through.
  boost::asio::awaitable<void> removeWorktree(std::string projectId, std::filesystem::path directory);

  // Removes every release of the project whose id is not kept, with its build log, in the order
  // of the directory listing, then prunes the repository's working-tree records. Stops at the
  // first removal that fails. Nothing runs when the project has no releases directory.
  boost::asio::awaitable<void> prune(std::string projectId, std::vector<std::string> keptReleaseIds);

  // Deletes the project directory with everything in it (removeTree); a missing one is no error.
  boost::asio::awaitable<void> removeAll(std::string projectId);

 private:
  // Removes the repository's shallow.lock, which a shallow fetch holds while it runs: fetches of
  // one project never overlap, so one found before a fetch was left by a fetch that was killed (with
  // an earlier agent process, or cancelled), and would make every later fetch fail.
  void removeStaleShallowLock(const std::filesystem::path& repository);

  // Runs git with the arguments in the project's bare repository.
  boost::asio::awaitable<void> gitInRepository(std::string projectId, std::vector<std::string> arguments);

  StatePaths paths_;
  git::GitAccess& git_;
  log::Logger logger_;
};

}  // namespace cairnfield::releases
