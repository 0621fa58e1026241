/*
 * Compares free space with the floor in whole MiB and, when it falls short, hands back a
 * DeployPostponed for the caller to throw or inspect.
 */
#include "agent/deploy/disk_floor.hpp"

#include "agent/base/disk_space.hpp"

#include <utility>

namespace cairnfield::deploy {

// The base class is initialized before the members, so the message is composed while commitSha and
// directory still hold their values; the moves come after.
DeployPostponed::DeployPostponed(const std::string& projectName, std::string commitSha, std::uint64_t freeMiB,
                                 std::uint64_t neededMiB, std::filesystem::path directory)
    : std::runtime_error(projectName + "@" + commitSha + " postponed: " + std::to_string(freeMiB) + " MiB free under " +
                         directory.string() + ", needs " + std::to_string(neededMiB) + " MiB"),
      commitSha_(std::move(commitSha)),
      freeMiB_(freeMiB),
      neededMiB_(neededMiB),
      directory_(std::move(directory)) {}

// Rethrows to let the catch clauses test the type, which also matches classes derived from it,
// such as the one std::throw_with_nested creates. The pointer must not be null.
bool isPostponement(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const DeployPostponed&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::optional<DeployPostponed> postponementBelowFloor(const std::string& projectName, const std::string& commitSha,
                                                      std::uint64_t freeBytes, std::uint64_t floorMiB,
                                                      const std::filesystem::path& directory) {
  if (freeBytes / files::kMebibyte >= floorMiB) return std::nullopt;
  return DeployPostponed(projectName, commitSha, freeBytes / files::kMebibyte, floorMiB, directory);
}

}  // namespace cairnfield::deploy
