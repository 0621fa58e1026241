#pragma once
// The launcher's run: unpack and verify the payloads, run the runtime on the bundle with the user's arguments,
// relay interrupts, clean up and hand back the child's exit status.

#include <optional>
#include <string>
#include <vector>

namespace cairnfield::launcher {

// How a run ended: the exit status, and the error text when the launcher itself failed (status 1 then).
struct RunResult {
  int status = 0;
  std::optional<std::string> error;
};

// Performs one run with the payloads carried by the executable at `executable` and the launcher's own
// arguments `userArguments` (those after its program name). Every clean-up has finished when it returns.
RunResult run(const std::string& executable, const std::vector<std::string>& userArguments);

}  // namespace cairnfield::launcher
