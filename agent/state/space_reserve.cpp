/*
 * Holds disk space in a file that can be deleted when the disk is full, so that a state file can
 * still be written. The write helper tries once, gives up the reserve only for lack of space, and
 * tries once more.
 */
#include "agent/state/space_reserve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "agent/base/files.hpp"
#include "agent/base/unique_fd.hpp"

namespace cairnfield {

namespace fs = std::filesystem;

SpaceReserve::SpaceReserve(const StatePaths& paths, std::uint64_t size) : file_(paths.reserveFile()), size_(size) {}

bool SpaceReserve::held() const { return ::access(file_.c_str(), F_OK) == 0; }

bool SpaceReserve::keep() const {
  struct stat status {};
  // st_blocks counts units of 512 bytes really allocated, so a file that merely claims the size is
  // filled rather than accepted.
  if (::stat(file_.c_str(), &status) == 0 && static_cast<std::uint64_t>(status.st_blocks) * 512 >= size_) return true;
  std::error_code ignored;
  fs::create_directories(file_.parent_path(), ignored);
  const UniqueFd fd(::open(file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return false;
  // posix_fallocate takes the blocks for real (writing zeros where the file system cannot
  // allocate), so the space is there to give back; a file that only claims its size would free
  // nothing.
  if (::posix_fallocate(fd.get(), 0, static_cast<off_t>(size_)) != 0) {
    ::unlink(file_.c_str());
    return false;
  }
  return true;
}

bool SpaceReserve::giveUp(const log::Logger& logger, const fs::path& forFile) const {
  // With no reserve to delete nothing was freed, and false tells writeStateFile not to retry.
  if (::unlink(file_.c_str()) != 0) return false;
  logger.warn("💾 no space left on the disk of " + file_.parent_path().string() + ": gave up the " +
              std::to_string(size_ / files::kMebibyte) + " MiB reserve to write " + forFile.string());
  return true;
}

void writeStateFile(const fs::path& path, std::string_view text, const SpaceReserve* reserve,
                    const log::Logger& logger) {
  std::exception_ptr failure;
  try {
    files::atomic::write(path, text);
    return;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (reserve && files::isOutOfSpace(failure) && reserve->giveUp(logger, path)) {
    // A second failure goes straight to the caller, as the reserve is spent.
    files::atomic::write(path, text);
    return;
  }
  std::rethrow_exception(failure);
}

}  // namespace cairnfield
