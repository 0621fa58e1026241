#include "tests/support/caddy_ports_lock.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <system_error>

namespace cairnfield::testing {

std::filesystem::path CaddyPortsLock::lockFile() { return "/tmp/cairnfield-caddy-ports.lock"; }

CaddyPortsLock::CaddyPortsLock() : fd_(::open(lockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
  if (!fd_) throw std::system_error(errno, std::generic_category(), "cannot open " + lockFile().string());
  while (::flock(fd_.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    throw std::system_error(errno, std::generic_category(), "cannot lock " + lockFile().string());
  }
}

CaddyPortsLock::~CaddyPortsLock() { ::flock(fd_.get(), LOCK_UN); }

}  // namespace cairnfield::testing
