#pragma once
// A small file system of its own for a test that needs a full disk: a tmpfs of a given size mounted
// at a directory in a mount namespace that the calling thread (and every program it starts from then
// on) enters, so that nothing outside the test sees it. Directories from outside may be bound into
// it (tools too large for it). It needs the superuser; where the system refuses, `refusal` says why
// and the test skips. The tmpfs goes, and the thread returns to its namespace, with the object.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/base/unique_fd.hpp"

namespace cairnfield::testing {

class PrivateTmpfs {
 public:
  // Mounts a tmpfs of `bytes` at `at` (made when missing) and binds each `binds` source (made when
  // missing) at its target inside it.
  PrivateTmpfs(const std::filesystem::path& at, std::uint64_t bytes,
               const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& binds = {})
      : at_(at), original_(::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC)) {
    if (!original_) {
      refuse("cannot open this thread's mount namespace");
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
      refuse("unshare(CLONE_NEWNS)");
      return;
    }
    entered_ = true;
    // Mounts made here must not reach the namespace the test came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      refuse("making / private");
      return;
    }
    std::filesystem::create_directories(at_);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      refuse("mounting a tmpfs at " + at_.string());
      return;
    }
    mounted_ = true;
    for (const auto& [source, target] : binds) {
      std::filesystem::create_directories(source);
      std::filesystem::create_directories(target);
      if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        refuse("binding " + source.string() + " at " + target.string());
        return;
      }
    }
  }

  PrivateTmpfs(const PrivateTmpfs&) = delete;
  PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

  ~PrivateTmpfs() {
    // Lazily: programs of the test may still hold files in it; the binds go with it.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    if (entered_) static_cast<void>(::setns(original_.get(), CLONE_NEWNS));
  }

  // Why the file system could not be made; nothing once it stands.
  const std::optional<std::string>& refusal() const { return refusal_; }

  // The bytes an unprivileged writer may still take on it.
  std::uint64_t freeBytes() const {
    struct statvfs status {};
    if (::statvfs(at_.c_str(), &status) != 0) return 0;
    return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
  }

 private:
  void refuse(const std::string& what) { refusal_ = what + " failed: " + std::strerror(errno); }

  std::filesystem::path at_;
  UniqueFd original_;
  bool entered_ = false;
  bool mounted_ = false;
  std::optional<std::string> refusal_;
};

// Fills the file system of `file` by writing `file` until at most `leaveBytes` are free (0: until
// the file system refuses with ENOSPC). Returns the bytes written.
inline std::uint64_t fillUntilFree(const std::filesystem::path& file, std::uint64_t leaveBytes) {
  const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd) return 0;
  static const std::string chunk(64 * 1024, 'x');
  std::uint64_t written = 0;
  for (;;) {
    struct statvfs status {};
    if (::fstatvfs(fd.get(), &status) != 0) break;
    const std::uint64_t free = static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
    if (leaveBytes > 0 && free <= leaveBytes) break;
    const std::size_t size = leaveBytes > 0
                                 ? static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), free - leaveBytes))
                                 : chunk.size();
    const ssize_t wrote = ::write(fd.get(), chunk.data(), size);
    if (wrote <= 0) {
      if (wrote < 0 && errno == EINTR) continue;
      break;  // ENOSPC: full
    }
    written += static_cast<std::uint64_t>(wrote);
  }
  ::fsync(fd.get());
  return written;
}

}  // namespace cairnfield::testing
