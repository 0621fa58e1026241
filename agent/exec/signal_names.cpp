/*
 * Turns signal numbers into names and descriptions. Both public functions look in the fixed table
 * first, then test for the real-time range, and otherwise fall back to a generic text, so every
 * number gets an answer. Nothing here changes state.
 */
#include "agent/exec/signal_names.hpp"

#include <signal.h>

#include <array>
#include <string_view>

namespace cairnfield::exec {
namespace {

// One table row; the views refer to string literals, so they stay valid for the life of the
// program.
struct SignalInfo {
  int number;
  std::string_view name;
  std::string_view description;
};

// The standard Linux signals (x86-64 and arm64 numbering); aliases such as SIGIOT, SIGPOLL
// and SIGCLD are shown under their primary names.
constexpr std::array<SignalInfo, 31> kSignals{{
    {SIGHUP, "SIGHUP", "Terminal closed"},
    {SIGINT, "SIGINT", "User interruption with CTRL-C"},
    {SIGQUIT, "SIGQUIT", "User interruption with CTRL-\\"},
    {SIGILL, "SIGILL", "Invalid machine instruction"},
    {SIGTRAP, "SIGTRAP", "Debugger breakpoint"},
    {SIGABRT, "SIGABRT", "Aborted"},
    {SIGBUS, "SIGBUS", "Bus error due to misaligned, non-existing address or paging error"},
    {SIGFPE, "SIGFPE", "Floating point arithmetic error"},
    {SIGKILL, "SIGKILL", "Forced termination"},
    {SIGUSR1, "SIGUSR1", "Application-specific signal"},
    {SIGSEGV, "SIGSEGV", "Segmentation fault"},
    {SIGUSR2, "SIGUSR2", "Application-specific signal"},
    {SIGPIPE, "SIGPIPE", "Broken pipe or socket"},
    {SIGALRM, "SIGALRM", "Timeout or timer"},
    {SIGTERM, "SIGTERM", "Termination"},
    {SIGSTKFLT, "SIGSTKFLT", "Stack is empty or overflowed"},
    {SIGCHLD, "SIGCHLD", "Child process terminated, paused or unpaused"},
    {SIGCONT, "SIGCONT", "Unpaused"},
    {SIGSTOP, "SIGSTOP", "Paused"},
    {SIGTSTP, "SIGTSTP", "Paused using CTRL-Z or \"suspend\""},
    {SIGTTIN, "SIGTTIN", "Background process cannot read terminal input"},
    {SIGTTOU, "SIGTTOU", "Background process cannot write to terminal output"},
    {SIGURG, "SIGURG", "Socket received out-of-band data"},
    {SIGXCPU, "SIGXCPU", "Process timed out"},
    {SIGXFSZ, "SIGXFSZ", "File too big"},
    {SIGVTALRM, "SIGVTALRM", "Timeout or timer"},
    {SIGPROF, "SIGPROF", "Timeout or timer"},
    {SIGWINCH, "SIGWINCH", "Terminal window size changed"},
    {SIGIO, "SIGIO", "I/O is available"},
    {SIGPWR, "SIGPWR", "Device running out of power"},
    {SIGSYS, "SIGSYS", "Invalid system call"},
}};

// Returns a pointer into the static table, or null for a number outside it, such as 0 or a
// real-time signal.
const SignalInfo* findSignal(int signal) {
  for (const auto& info : kSignals) {
    if (info.number == signal) return &info;
  }
  return nullptr;
}

// SIGRTMIN is a function: the C library keeps the lowest real-time signals for itself.
bool isRealTime(int signal) { return signal >= SIGRTMIN && signal <= SIGRTMAX; }

}  // namespace

std::string signalName(int signal) {
  if (const auto* info = findSignal(signal)) return std::string(info->name);
  if (isRealTime(signal)) {
    const int fromMin = signal - SIGRTMIN;
    const int fromMax = SIGRTMAX - signal;
    // Counts from the nearer end of the range. With SIGRTMIN 34 and SIGRTMAX 64 the half is 15:
    // signal 49 becomes "SIGRTMIN+15", while 50, at distance 16, becomes "SIGRTMAX-14".
    if (fromMin <= (SIGRTMAX - SIGRTMIN) / 2) {
      return fromMin == 0 ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(fromMin);
    }
    return fromMax == 0 ? "SIGRTMAX" : "SIGRTMAX-" + std::to_string(fromMax);
  }
  // Reached for numbers in neither group, including 0 and negative ones: 99 gives "SIG99".
  return "SIG" + std::to_string(signal);
}

std::string signalDescription(int signal) {
  // The table is searched in the same order as in signalName, so name and description agree on the
  // kind of signal.
  if (const auto* info = findSignal(signal)) return std::string(info->description);
  if (isRealTime(signal)) return "Application-specific signal (realtime)";
  return "Unknown signal";
}

}  // namespace cairnfield::exec
