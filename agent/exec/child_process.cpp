#include "agent/exec/child_process.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace cairnfield::exec {
namespace {

// Enough for the few system calls the child makes before exec, sanitizer wrappers included.
constexpr std::size_t kChildStackSize = 64 * 1024;

// Everything the child reads, laid out before the clone: the child shares the agent's memory
// and must not allocate.
struct ChildArguments {
  char* const* candidates;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  std::array<int, 3> standardStreams;
  ChildKind kind;
  DescriptorClosing closing;
  // The soft limit on open descriptors, read before the clone: the last resort closes every
  // number below it.
  int descriptorLimit;
  // The Landlock ruleset to enforce, or -1.
  int ruleset;
  // The text to write to /proc/self/oom_score_adj, formatted before the clone; empty for none.
  std::array<char, 16> oomScoreAdj;
  std::size_t oomScoreAdjLength;
  pid_t parent;
  // Written by the child when it fails before the new program runs.
  int error;
};

[[noreturn]] void failChild(ChildArguments* arguments, int error) {
  arguments->error = error;
  _exit(127);
}

// Closes the descriptors that /proc/self/fd lists from 3 up; false when it cannot be read.
// Async-signal-safe: open, getdents64 and close.
bool closeListedDescriptors() {
  const int directory = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return false;
  alignas(struct dirent64) char buffer[2048];
  // The listing runs by descriptor number, so closing entries does not make it skip others;
  // a second pass that finds nothing left to close confirms it.
  bool closedAny = true;
  for (int pass = 0; closedAny && pass < 4; ++pass) {
    closedAny = false;
    if (::lseek(directory, 0, SEEK_SET) < 0) break;
    for (;;) {
      const long size = ::syscall(SYS_getdents64, directory, buffer, sizeof buffer);
      if (size <= 0) break;
      for (long offset = 0; offset < size;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
        offset += entry->d_reclen;
        int fd = 0;
        bool number = entry->d_name[0] != '\0';
        for (const char* c = entry->d_name; *c != '\0' && number; ++c) {
          if (*c < '0' || *c > '9')
            number = false;
          else
            fd = fd * 10 + (*c - '0');
        }
        if (!number || fd < 3 || fd == directory) continue;
        ::close(fd);
        closedAny = true;
      }
    }
  }
  ::close(directory);
  return true;
}

// Other parts of the agent may hold descriptors without close-on-exec (Asio's sockets); none
// of them may leak into a child, least of all into one that outlives the agent. close_range
// is missing on older kernels (ENOSYS): the descriptors that /proc lists are closed instead,
// and without /proc every number below the descriptor limit.
void closeInheritedDescriptors(const ChildArguments& arguments) {
  if (arguments.closing == DescriptorClosing::automatic && ::close_range(3, ~0U, 0) == 0) return;
  if (arguments.closing != DescriptorClosing::byLimit && closeListedDescriptors()) return;
  for (int fd = 3; fd < arguments.descriptorLimit; ++fd) ::close(fd);
}

// Raises the child's OOM score as the agent asked. Best effort: without /proc the score stays.
// Async-signal-safe: open, write and close.
void writeOomScoreAdj(const ChildArguments& arguments) {
  if (arguments.oomScoreAdjLength == 0) return;
  const int file = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (file < 0) return;
  [[maybe_unused]] const ssize_t written = ::write(file, arguments.oomScoreAdj.data(), arguments.oomScoreAdjLength);
  ::close(file);
}

// Enforces the Landlock ruleset on the child, which keeps it across the exec and hands it to
// everything it starts. The kernel requires no_new_privs for an unprivileged process.
int enforceRuleset(const ChildArguments& arguments) {
  if (arguments.ruleset < 0) return 0;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, arguments.ruleset, 0U) < 0) return errno;
  return 0;
}

// Runs in the new process on its own stack while the agent's thread waits (CLONE_VFORK):
// only async-signal-safe calls, and no writes to shared memory beyond `error`.
int childMain(void* raw) {
  auto* arguments = static_cast<ChildArguments*>(raw);

  // Handlers of the agent must never run here, and ignored signals (such as SIGPIPE) must
  // not stay ignored in programs that expect the defaults.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &byDefault, nullptr);
  }

  switch (arguments->kind) {
    case ChildKind::detached:
      if (::setsid() < 0) failChild(arguments, errno);
      break;
    case ChildKind::group:
      if (::setpgid(0, 0) < 0) failChild(arguments, errno);
      [[fallthrough]];
    case ChildKind::foreground:
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) failChild(arguments, errno);
      // The agent may have died before the request took effect.
      if (::getppid() != arguments->parent) _exit(127);
      break;
  }

  writeOomScoreAdj(*arguments);
  // Before the standard streams are put in place and the other descriptors closed: the
  // ruleset's descriptor is one of them.
  if (const int error = enforceRuleset(*arguments); error != 0) failChild(arguments, error);

  for (int target = 0; target < 3; ++target) {
    const int source = arguments->standardStreams[target];
    if (source >= 0 && ::dup2(source, target) < 0) failChild(arguments, errno);
  }
  closeInheritedDescriptors(*arguments);

  if (arguments->cwd != nullptr && ::chdir(arguments->cwd) < 0) failChild(arguments, errno);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // The search rules of execvp: go on past entries that do not hold the program, report
  // EACCES if any entry had it without permission, and stop at any other error.
  int error = ENOENT;
  bool sawAccessDenied = false;
  for (char* const* candidate = arguments->candidates; *candidate != nullptr; ++candidate) {
    ::execve(*candidate, arguments->argv, arguments->envp);
    error = errno;
    switch (error) {
      case EACCES:
        sawAccessDenied = true;
        break;
      case ENOENT:
      case ENOTDIR:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT:
        break;
      default:
        failChild(arguments, error);
    }
  }
  failChild(arguments, sawAccessDenied ? EACCES : error);
}

// The soft limit on open descriptors (no descriptor is numbered at or above it), capped where
// it is unlimited.
int descriptorLimit() {
  constexpr rlim_t kCap = 1 << 20;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kCap) {
    return static_cast<int>(kCap);
  }
  return static_cast<int>(limit.rlim_cur);
}

std::vector<char*> nullTerminated(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (const auto& text : strings) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ChildProcess::ChildProcess(pid_t pid, UniqueFd pidfd, ChildKind kind)
    : pid_(pid), pidfd_(std::move(pidfd)), kind_(kind) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      kind_(other.kind_),
      reaped_(std::exchange(other.reaped_, true)) {}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0 || reaped_ || kind_ == ChildKind::detached) return;
  sendSignal(SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void ChildProcess::sendSignal(int signal) const {
  if (pid_ <= 0 || reaped_) return;
  switch (kind_) {
    case ChildKind::group:
      ::kill(-pid_, signal);
      break;
    case ChildKind::foreground:
      ::kill(pid_, signal);
      break;
    case ChildKind::detached:
      break;
  }
}

std::optional<ExitStatus> ChildProcess::peekExit() const {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) return ExitStatus{};
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return ExitStatus{.exitCode = info.si_status, .signal = std::nullopt};
  return ExitStatus{.exitCode = std::nullopt, .signal = info.si_status};
}

bool ChildProcess::reap() {
  if (reaped_) return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) < 0) {
    if (errno == ECHILD) reaped_ = true;
  } else if (info.si_pid != 0) {
    reaped_ = true;
  }
  return reaped_;
}

SpawnOutcome spawnChild(const ChildSpec& plan) {
  const auto candidates = nullTerminated(plan.candidates);
  const auto argv = nullTerminated(plan.arguments);
  const auto envp = nullTerminated(plan.environment);
  const std::string cwd = plan.cwd ? plan.cwd->string() : std::string();
  std::array<char, 16> oomScoreAdj{};
  std::size_t oomScoreAdjLength = 0;
  if (plan.restrictions.oomScoreAdj) {
    const auto written =
        std::to_chars(oomScoreAdj.data(), oomScoreAdj.data() + oomScoreAdj.size(), *plan.restrictions.oomScoreAdj);
    oomScoreAdjLength = static_cast<std::size_t>(written.ptr - oomScoreAdj.data());
  }

  ChildArguments arguments{
      .candidates = candidates.data(),
      .argv = argv.data(),
      .envp = envp.data(),
      .cwd = plan.cwd ? cwd.c_str() : nullptr,
      .standardStreams = {plan.standardInput, plan.standardOutput, plan.standardError},
      .kind = plan.kind,
      .closing = plan.descriptorClosing,
      .descriptorLimit = descriptorLimit(),
      .ruleset = plan.restrictions.ruleset ? plan.restrictions.ruleset->get() : -1,
      .oomScoreAdj = oomScoreAdj,
      .oomScoreAdjLength = oomScoreAdjLength,
      .parent = ::getpid(),
      .error = 0,
  };
  alignas(64) std::array<std::byte, kChildStackSize> stack;

  // With every signal blocked no handler of the agent can run in the child, which shares
  // the agent's memory until it execs.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  int pidfd = -1;
  const pid_t pid = ::clone(childMain, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD,
                            &arguments, &pidfd);
  const int cloneError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // The child's frames marked parts of this array in the sanitizer's shadow memory, which the
  // sanitizer does not clear when this frame returns.
  __asan_unpoison_memory_region(stack.data(), stack.size());
#endif

  if (pid < 0) return SpawnOutcome{.child = std::nullopt, .startError = cloneError};
  return SpawnOutcome{.child = ChildProcess(pid, UniqueFd(pidfd), plan.kind), .startError = arguments.error};
}

std::vector<std::string> executableCandidates(const std::string& program,
                                              const std::optional<std::string>& pathVariable) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {program};
  const std::string path = pathVariable.value_or("/bin:/usr/bin");
  std::vector<std::string> candidates;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find(':', start);
    std::string directory = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry stands for the working directory.
    if (directory.empty()) {
      candidates.push_back(program);
    } else {
      if (directory.back() != '/') directory += '/';
      candidates.push_back(directory + program);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return candidates;
}

}  // namespace cairnfield::exec
