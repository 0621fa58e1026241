#pragma once
// The free space a deploy needs before it builds, and the postponement of one that finds less:
// nothing is wrong with the commit, so it is tried again at the next pass instead of backing off.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace cairnfield::deploy {

// The default floor under the state directory, in MiB. A release's worktree with a Node.js
// dependency tree and its tool installs commonly take several hundred MiB: with 1 GiB free a build
// has room to finish, and a build is never what fills the disk for the applications, Caddy and the
// state files.
inline constexpr std::uint64_t kDefaultMinFreeDiskMb = 1024;

// A deploy that waits for disk space. Its message: "<project name>@<commit> postponed: <N> MiB free
// under <state dir>, needs <M> MiB".
class DeployPostponed : public std::runtime_error {
 public:
  DeployPostponed(const std::string& projectName, std::string commitSha, std::uint64_t freeMiB, std::uint64_t neededMiB,
                  std::filesystem::path directory);

  const std::string& commitSha() const { return commitSha_; }
  std::uint64_t freeMiB() const { return freeMiB_; }
  std::uint64_t neededMiB() const { return neededMiB_; }
  const std::filesystem::path& directory() const { return directory_; }

 private:
  std::string commitSha_;
  std::uint64_t freeMiB_;
  std::uint64_t neededMiB_;
  std::filesystem::path directory_;
};

// True when `failure` is a DeployPostponed (also with a cause nested in it).
bool isPostponement(const std::exception_ptr& failure);

// The postponement of a deploy of `projectName`@`commitSha` with `freeBytes` free under `directory`
// against a floor of `floorMiB`: none at or above the floor. Free space is counted in whole MiB,
// rounded down, so that a postponed deploy never reads as having what it needs.
std::optional<DeployPostponed> postponementBelowFloor(const std::string& projectName, const std::string& commitSha,
                                                      std::uint64_t freeBytes, std::uint64_t floorMiB,
                                                      const std::filesystem::path& directory);

}  // namespace cairnfield::deploy
