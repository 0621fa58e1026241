// files::atomic::write: temporary file beside the target, flushed, then renamed over it.

#include "agent/base/files.hpp"
#include "agent/base/unique_fd.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace cairnfield::files::atomic {

namespace fs = std::filesystem;

namespace {

// Temporary files of writes under way, kept where a signal handler or an exit handler can
// remove them without taking locks or allocating.
class InFlight {
 public:
  static InFlight& instance() {
    static InFlight registry;
    return registry;
  }

  // Registers `path`; returns the slot, or -1 when every slot is taken (the write still
  // cleans up after itself on failure, only the exit clean-up is not offered then).
  int add(const std::string& path) {
    if (path.size() >= kPathCapacity) return -1;
    for (int i = 0; i < kSlots; ++i) {
      bool expected = false;
      if (states_[i].used.compare_exchange_strong(expected, true)) {
        std::memcpy(paths_[i].data(), path.c_str(), path.size() + 1);
        states_[i].live.store(true);
        enter();
        return i;
      }
    }
    return -1;
  }

  void remove(int slot) {
    if (slot < 0) return;
    states_[slot].live.store(false);
    states_[slot].used.store(false);
    leave();
  }

  // Async-signal-safe: unlinks every registered temporary file.
  void unlinkAll() {
    for (int i = 0; i < kSlots; ++i) {
      if (states_[i].live.exchange(false)) ::unlink(paths_[i].data());
    }
  }

 private:
  static constexpr int kSlots = 32;
  static constexpr std::size_t kPathCapacity = PATH_MAX;
  static constexpr std::array<int, 4> kSignals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

  struct SlotState {
    std::atomic<bool> used{false};
    std::atomic<bool> live{false};
  };

  InFlight() {
    std::atexit([] { instance().unlinkAll(); });
    std::at_quick_exit([] { instance().unlinkAll(); });
  }

  // While writes are under way, a terminating signal removes their temporary files before
  // the process ends. Signals that already have a handler are left alone: they do not end
  // the process in the middle of a write.
  void enter() {
    std::lock_guard lock(mutex_);
    if (writers_++ > 0) return;
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      struct sigaction ours {};
      ours.sa_handler = &onSignal;
      sigemptyset(&ours.sa_mask);
      installed_[i] = false;
      if (::sigaction(kSignals[i], nullptr, &previous_[i]) == 0 && previous_[i].sa_handler == SIG_DFL &&
          !(previous_[i].sa_flags & SA_SIGINFO)) {
        installed_[i] = ::sigaction(kSignals[i], &ours, nullptr) == 0;
      }
    }
  }

  void leave() {
    std::lock_guard lock(mutex_);
    if (--writers_ > 0) return;
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      if (installed_[i]) ::sigaction(kSignals[i], &previous_[i], nullptr);
      installed_[i] = false;
    }
  }

  static void onSignal(int signal) {
    instance().unlinkAll();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
  }

  // The states lie together and apart from the paths: the registry is a static of 128 KB, and
  // a path's pages are only touched, and so only take memory, once its slot has been used.
  std::array<SlotState, kSlots> states_;
  std::array<std::array<char, kPathCapacity>, kSlots> paths_;
  std::mutex mutex_;
  int writers_ = 0;
  std::array<struct sigaction, kSignals.size()> previous_{};
  std::array<bool, kSignals.size()> installed_{};
};

// The file a write replaces: symbolic links are followed to the end of their chain, also
// when the last one dangles (the write then creates its target).
fs::path resolveTarget(const fs::path& path) {
  fs::path current = resolvePath(path);
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(current, error))) return current;
    const fs::path next = fs::read_symlink(current, error);
    if (error) throwSystemError("cannot read symbolic link", current, error.value());
    current = (next.is_absolute() ? next : current.parent_path() / next).lexically_normal();
  }
  throwSystemError("too many levels of symbolic links", path, ELOOP);
}

// The prefix of the temporary files of writes to `target`: "<target>.tmp-".
std::string temporaryPrefix(const fs::path& target) { return target.string() + ".tmp-"; }

// "<pid>-<count>": the writing process and a per-process count of writes, so that a later write
// can tell the temporary files of a process that has ended.
std::string temporarySuffix() {
  static std::atomic<std::uint64_t> count{0};
  return std::to_string(::getpid()) + "-" + std::to_string(++count);
}

// Removes the temporary files of writes to `target` whose process has ended without cleaning up
// (killed with SIGKILL, or the machine stopped): each write clears what earlier ones left.
void removeAbandoned(const fs::path& target) {
  const std::string prefix = target.filename().string() + ".tmp-";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(target.parent_path(), error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string rest = name.substr(prefix.size());
    const std::size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos || rest.find_first_not_of("0123456789-") != std::string::npos) continue;
    const long pid = std::strtol(rest.substr(0, dash).c_str(), nullptr, 10);
    if (pid <= 0 || pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) ::unlink(entry.path().c_str());
  }
}

// Holds back the terminating signals of this thread for the object's life; those that arrive
// meanwhile are delivered when it ends.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&held, signal);
    ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
  }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
  ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

class TemporaryFile {
 public:
  TemporaryFile(const fs::path& target, mode_t mode) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = temporaryPrefix(target) + temporarySuffix();
      // A terminating signal between the file's creation and its registration would leave
      // it behind: such signals wait until the file is registered and the handler is in place.
      const SignalsHeld held;
      fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
      if (fd_) {
        slot_ = InFlight::instance().add(path_.string());
        return;
      }
      if (errno != EEXIST) throwSystemError("cannot create temporary file", path_);
    }
    throwSystemError("cannot create temporary file", path_, EEXIST);
  }

  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  ~TemporaryFile() {
    fd_.reset();
    if (!committed_) ::unlink(path_.c_str());
    InFlight::instance().remove(slot_);
  }

  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }

  void close() {
    if (::close(fd_.release()) != 0) throwSystemError("cannot close temporary file", path_);
  }

  void commitTo(const fs::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) throwSystemError("cannot rename temporary file", target);
    committed_ = true;
  }

 private:
  fs::path path_;
  UniqueFd fd_;
  int slot_ = -1;
  bool committed_ = false;
};

void writeAll(int fd, std::string_view text, const fs::path& path) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throwSystemError("cannot write temporary file", path);
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Gives the temporary file the existing target's owner and permission bits, or the fixed
// `mode`. Refusals are ignored unless the process runs as the superuser, who can always do both.
void carryOverModeAndOwner(const TemporaryFile& file, const fs::path& target, std::optional<mode_t> mode) {
  const bool superuser = ::geteuid() == 0;
  if (mode && ::fchmod(file.fd(), *mode) != 0) throwSystemError("cannot set mode of temporary file", file.path());
  struct stat status {};
  if (::stat(target.c_str(), &status) != 0) {
    if (errno == ENOENT) return;
    throwSystemError("cannot inspect file", target);
  }
  if (::fchown(file.fd(), status.st_uid, status.st_gid) != 0 && superuser) {
    throwSystemError("cannot set owner of temporary file", file.path());
  }
  if (!mode && ::fchmod(file.fd(), status.st_mode & 07777) != 0 && superuser) {
    throwSystemError("cannot set mode of temporary file", file.path());
  }
}

void syncDirectory(const fs::path& directory) {
  const UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace

void write(const fs::path& path, std::string_view text, std::optional<fs::perms> mode) {
  const fs::path target = resolveTarget(path);
  std::optional<mode_t> fixedMode;
  if (mode) fixedMode = static_cast<mode_t>(*mode) & 07777;
  removeAbandoned(target);
  TemporaryFile file(target, fixedMode.value_or(0666));
  carryOverModeAndOwner(file, target, fixedMode);
  writeAll(file.fd(), text, file.path());
  if (::fsync(file.fd()) != 0) throwSystemError("cannot flush temporary file", file.path());
  file.close();
  file.commitTo(target);
  syncDirectory(target.parent_path());
}

}  // namespace cairnfield::files::atomic
