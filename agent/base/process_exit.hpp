#pragma once
// Ending the agent's process. Only the composition root (agent/main) ends it. A library that
// meets a condition that makes going on impossible logs why and raises FatalError, or, where
// no caller is above it to take an error (a background task's handler), calls the FatalHandler
// that the composition root gave it. A status that main returns once the event loop has run
// dry is set on ExitStatus.

#include <functional>
#include <stdexcept>
#include <string>

namespace cairnfield {

// A condition that makes going on impossible, already logged. It passes every handler up to
// the composition root, which ends the process with `status()`; nothing else is printed.
class FatalError : public std::runtime_error {
 public:
  FatalError(int status, const std::string& what) : std::runtime_error(what), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// Ends the process with `status` from where a FatalError cannot reach the composition root.
using FatalHandler = std::function<void(int status)>;

// The status main returns when the agent's work is done; 0 unless a handler sets another.
class ExitStatus {
 public:
  void set(int status) { value_ = status; }
  int value() const { return value_; }

 private:
  int value_ = 0;
};

}  // namespace cairnfield
