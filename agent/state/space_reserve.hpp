#pragma once
// A few MiB of the state directory's file system held back in the file `reserve`, so that the
// state files can still be written once the disk is full: a state-file write that fails for lack
// of space gives the reserve up (removes the file, one warning line) and is tried again. The
// reserve is made again once the free space is back above the deploys' floor.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "agent/base/disk_space.hpp"
#include "agent/log/logger.hpp"
#include "agent/state/state_paths.hpp"

namespace cairnfield {

// The reserve's size. The state files of 200 projects take well under 1 MiB together
// (deployments.json about 0.3 MiB, assignments.json about 0.4 MiB, daemon-status.json a few
// KiB), and an atomic write needs the new copy beside the old one until its rename: 4 MiB holds
// every state file's new copy several times over, file system blocks included, and is nothing
// beside the deploys' floor.
inline constexpr std::uint64_t kReserveBytes = 4 * files::kMebibyte;

class SpaceReserve {
 public:
  // The reserve of the state directory of `paths`, `size` bytes.
  explicit SpaceReserve(const StatePaths& paths, std::uint64_t size = kReserveBytes);

  // Makes the reserve unless it is there (with its whole size allocated, not a sparse file); true
  // once it is. A file system that has no room or refuses leaves none (false); nothing is raised.
  bool keep() const;

  // True while the reserve file exists.
  bool held() const;

  // Removes the reserve to make room for a write of `forFile`: true when there was one, and then
  // logs one warning on `logger`.
  bool giveUp(const log::Logger& logger, const std::filesystem::path& forFile) const;

  const std::filesystem::path& file() const { return file_; }
  std::uint64_t size() const { return size_; }

 private:
  std::filesystem::path file_;
  std::uint64_t size_;
};

// Replaces the state file `path` with `text` (files::atomic::write); a write that fails for lack
// of space gives `reserve` up, when there is one, and is tried once more. Raises the last failure.
void writeStateFile(const std::filesystem::path& path, std::string_view text, const SpaceReserve* reserve,
                    const log::Logger& logger);

}  // namespace cairnfield
