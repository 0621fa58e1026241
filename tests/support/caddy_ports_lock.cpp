#include "tests/support/caddy_ports_lock.hpp"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

// The process that signals are passed on to (see passSignalsTo).
volatile pid_t signalTarget = 0;

void passSignal(int signal) {
  if (signalTarget > 0) ::kill(signalTarget, signal);
}

// Passes the signals that end a run (ctest's time limit, an interrupt) on to `pid`.
void passSignalsTo(pid_t pid) {
  signalTarget = pid;
  struct sigaction action {};
  action.sa_handler = passSignal;
  ::sigemptyset(&action.sa_mask);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(signal, &action, nullptr);
}

// The exit status that tells how a process with wait status `status` ended: its own, or 128 and
// the number of the signal that ended it, as a shell reports it.
int exitStatusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Waits for `pid`, a child of this process, and returns its wait status.
int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) std::abort();
  }
  return status;
}

// Tells the original process whether the tests run in a namespace of their own ('y') or not ('n'),
// over the pipe whose writing end is `fd`, and closes it.
void report(int fd, char answer) {
  while (::write(fd, &answer, 1) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

// A step towards the namespace failed: the original runs the tests itself.
[[noreturn]] void giveUp(int fd) {
  report(fd, 'n');
  ::_exit(0);
}

// Passes the ending signals on to `child` and ends as it ends.
[[noreturn]] void endAs(pid_t child) {
  passSignalsTo(child);
  ::_exit(exitStatusOf(waitFor(child)));
}

// Moves the tests into a process namespace of their own, where the system allows it (root, or a
// user namespace), with a /proc that shows only the processes of this run. A whole agent stops
// every tagged process it sees that it does not track, and a test scans /proc for the processes it
// started; in namespaces of their own, agents of several test processes do not see each other's
// applications. Only children enter a new process namespace, so the run forks three times: the
// original waits and ends with the tests' status; its child makes the namespace; the namespace's
// first process is an init that mounts its /proc, reaps the orphans (such as a Caddy whose agent has
// ended) and takes every process of the namespace with it when it ends; its child runs the tests,
// on its way to main. When any step fails, the original goes on to main itself, untouched.
bool enterPrivateProcesses() {
  if (std::getenv("CAIRNFIELD_TEST_SHARED_PROCESSES") != nullptr) return false;
  int answer[2];
  if (::pipe2(answer, O_CLOEXEC) != 0) return false;
  const pid_t maker = ::fork();
  if (maker < 0) {
    ::close(answer[0]);
    ::close(answer[1]);
    return false;
  }
  if (maker > 0) {
    ::close(answer[1]);
    char isolated = 'n';
    while (::read(answer[0], &isolated, 1) < 0 && errno == EINTR) {
    }
    ::close(answer[0]);
    if (isolated != 'y') {
      waitFor(maker);
      return false;
    }
    endAs(maker);
  }

  // The maker: every process from here on ends when the original does, as the tests would.
  ::close(answer[0]);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) giveUp(answer[1]);
  const pid_t init = ::fork();
  if (init < 0) giveUp(answer[1]);
  if (init > 0) {
    ::close(answer[1]);
    endAs(init);
  }

  // The namespace's init.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A /proc of the machine's processes would show pids of another namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    giveUp(answer[1]);
  }
  const pid_t tests = ::fork();
  if (tests < 0) giveUp(answer[1]);
  if (tests == 0) {
    ::close(answer[1]);
    return true;
  }
  report(answer[1], 'y');
  passSignalsTo(tests);
  while (true) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended == tests) ::_exit(exitStatusOf(status));
    if (ended < 0 && errno != EINTR) std::abort();
  }
}

struct Isolation {
  bool network;
  bool processes;
};

// Decided before main, and so before the process opens its first socket (a socket stays in the
// network it was opened in) and starts its first thread (only a process of one thread may fork
// safely).
const Isolation kIsolation{enterPrivateNetwork(), enterPrivateProcesses()};

}  // namespace

std::filesystem::path CaddyPortsLock::lockFile() { return "/tmp/cairnfield-caddy-ports.lock"; }

bool CaddyPortsLock::privateNetwork() { return kIsolation.network; }

bool CaddyPortsLock::privateProcesses() { return kIsolation.processes; }

CaddyPortsLock::CaddyPortsLock(Holder holder) {
  const bool shared = kIsolation.network && (holder == Holder::fixture || kIsolation.processes);
  const int mode = shared ? LOCK_SH : LOCK_EX;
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
