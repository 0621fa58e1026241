#include "tests/support/caddy_ports_lock.hpp"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

namespace cairnfield::testing {

namespace {

// Brings up the loopback interface of the process's network.
bool raiseLoopback() {
  const UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(socket.get(), SIOCGIFFLAGS, &request) != 0) return false;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  return ::ioctl(socket.get(), SIOCSIFFLAGS, &request) == 0;
}

// Moves the process into a network of its own with only a loopback interface, where the system
// allows it (root, or a user namespace). Everything the tests talk to is on loopback, and the
// programs they start inherit the network, so Caddy's fixed ports are then this process's alone.
// When anything fails the process stays in (or returns to) the machine's network.
bool enterPrivateNetwork() {
  if (std::getenv("CAIRNFIELD_TEST_SHARED_NETWORK") != nullptr) return false;
  const UniqueFd original(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!original || ::unshare(CLONE_NEWNET) != 0) return false;
  if (raiseLoopback()) return true;
  if (::setns(original.get(), CLONE_NEWNET) != 0) std::abort();  // no network at all is no place to test in
  return false;
}

// Decided before main, and so before the process opens its first socket: a socket stays in the
// network it was opened in.
const bool kPrivateNetwork = enterPrivateNetwork();

}  // namespace

std::filesystem::path CaddyPortsLock::lockFile() { return "/tmp/cairnfield-caddy-ports.lock"; }

bool CaddyPortsLock::privateNetwork() { return kPrivateNetwork; }

CaddyPortsLock::CaddyPortsLock(Holder holder) {
  const int mode = kPrivateNetwork && holder == Holder::fixture ? LOCK_SH : LOCK_EX;
  fd_.reset(::open(lockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd_) throw std::system_error(errno, std::generic_category(), "cannot open " + lockFile().string());
  while (::flock(fd_.get(), mode) != 0) {
    if (errno == EINTR) continue;
    throw std::system_error(errno, std::generic_category(), "cannot lock " + lockFile().string());
  }
}

CaddyPortsLock::~CaddyPortsLock() {
  if (fd_) ::flock(fd_.get(), LOCK_UN);
}

}  // namespace cairnfield::testing
