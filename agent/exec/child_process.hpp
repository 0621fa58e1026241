#pragma once
// A child process of the agent: how it starts (a vfork-style clone that never copies the
// agent's memory and reports a failed exec back to the agent) and the handle that owns it
// until it is reaped.

#include "agent/base/unique_fd.hpp"
#include "agent/exec/child_restrictions.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cairnfield::exec {

// How a child relates to the agent.
enum class ChildKind {
  // A process group of its own, so that a stop reaches everything it started; killed when
  // the agent's event thread ends.
  group,
  // Stays in the agent's process group, the terminal's job, so that it may read the terminal;
  // killed when the agent's event thread ends.
  foreground,
  // A session of its own without a controlling terminal; outlives the agent and is never
  // signalled by it.
  detached,
};

// How a child closes the descriptors it would inherit beyond its standard three. Always
// `automatic` in the agent; the others force the fallbacks for their tests.
enum class DescriptorClosing {
  // close_range, or where the kernel lacks it the fallbacks below, in this order.
  automatic,
  // Each descriptor that /proc/self/fd lists, or byLimit when /proc cannot be read.
  listed,
  // Every number below the soft limit on open descriptors.
  byLimit,
};

// What a new child gets.
struct ChildSpec {
  // Executables tried in order, as execvp tries the PATH entries (see executableCandidates).
  std::vector<std::string> candidates;
  // The argument vector, argument 0 included.
  std::vector<std::string> arguments;
  // The child's whole environment, as "NAME=value" entries.
  std::vector<std::string> environment;
  // The child's working directory; the agent's own when absent.
  std::optional<std::filesystem::path> cwd;
  // Descriptors that become the child's standard input, output and error; -1 keeps the
  // agent's own. They must not be 0, 1 or 2 themselves.
  int standardInput = -1;
  int standardOutput = -1;
  int standardError = -1;
  ChildKind kind = ChildKind::group;
  DescriptorClosing descriptorClosing = DescriptorClosing::automatic;
  // What the child takes on itself before the program runs.
  ChildRestrictions restrictions;
};

// How an ended child ended, from its native wait status.
struct ExitStatus {
  // The exit code, when the child exited by itself.
  std::optional<int> exitCode;
  // The signal number, when a signal ended the child.
  std::optional<int> signal;
};

// Owns a started child until it is reaped. Dropping an ordinary child that was not reaped
// kills it (its whole group) and waits for it; that blocking wait only happens when the
// event loop is torn down with the child still running. A detached child is simply let go.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, UniqueFd pidfd, ChildKind kind);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The child's process id.
  pid_t pid() const { return pid_; }
  // How the child relates to the agent.
  ChildKind kind() const { return kind_; }

  // Hands over the pidfd, which turns readable once the child has ended.
  UniqueFd releasePidfd() { return std::move(pidfd_); }

  // Sends `signal` to the child's process group, or to the child alone when it shares the
  // agent's group. A detached or reaped child is never signalled.
  void sendSignal(int signal) const;

  // The exit status once the child has ended, without reaping it, so that its pid and
  // process group id stay reserved until `reap`. Absent while it runs. An ended child whose
  // status is lost (someone else reaped it) gives a status with neither field.
  std::optional<ExitStatus> peekExit() const;

  // Reaps the child if it has ended; true once it is reaped.
  bool reap();

 private:
  pid_t pid_;
  UniqueFd pidfd_;
  ChildKind kind_;
  bool reaped_ = false;
};

// The outcome of a start: the child, when one was created, and the errno of the failure to
// start it (0 when the new program runs). A child that failed to start has exited or is
// exiting and still has to be reaped.
struct SpawnOutcome {
  std::optional<ChildProcess> child;
  int startError = 0;
};

// Starts a child as `plan` says. Its signal dispositions are reset to the defaults and its
// signal mask is empty; it inherits no descriptor beyond its standard three. A child that cannot
// enforce its ruleset fails to start with the kernel's error.
SpawnOutcome spawnChild(const ChildSpec& plan);

// The paths execvp would try for `program`: the program itself when it holds a slash, else
// the program in each entry of `pathVariable` ("/bin:/usr/bin" when absent).
std::vector<std::string> executableCandidates(const std::string& program,
                                              const std::optional<std::string>& pathVariable);

}  // namespace cairnfield::exec
