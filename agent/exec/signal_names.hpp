#pragma once
// Names and human-readable descriptions of the Linux signals, as command failures show them.

#include <string>

namespace cairnfield::exec {

// The signal's name, such as "SIGTERM"; real-time signals read "SIGRTMIN+3" or "SIGRTMAX-2"
// (as `kill -l` writes them), any other number "SIG<number>".
std::string signalName(int signal);

// A short description of what the signal means, such as "Termination" for SIGTERM.
std::string signalDescription(int signal);

}  // namespace cairnfield::exec
