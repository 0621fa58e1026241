#pragma once
// The message for a runtime that cannot be started, with a diagnosis when its ELF interpreter is missing.

#include <string>
#include <system_error>

namespace cairnfield::launcher {

// The error text to report when starting the runtime at `runtimePath` failed with `startError`:
// "failed to start node: <startError>", or, when the start failed because a file is missing while the runtime
// itself is there and names an ELF interpreter that does not exist on this system, a message that names the
// interpreter, says which C library the runtime was built for and how to fix the build.
std::string explainStartFailure(const std::string& runtimePath, const std::system_error& startError);

}  // namespace cairnfield::launcher
