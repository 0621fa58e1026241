#pragma once
// The launcher's own failures and how they gain their context.

#include <stdexcept>
#include <string>

namespace cairnfield::launcher {

// A failure of the launcher itself; its text is the one line that the launcher prints.
class LaunchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Rethrows the exception being handled as a LaunchError "<context>: <its text>" that nests it as the cause.
// Call only inside a catch block.
[[noreturn]] void rethrowWithContext(const std::string& context);

}  // namespace cairnfield::launcher
