#pragma once
// Starting the runtime as a child that shares the launcher's standard handles, and waiting for its end.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace cairnfield::launcher {

// Starts `program` with `arguments` (argument 0 first) and exactly `environment`; the child inherits standard
// input, output and error, and gets SIGTERM when the launcher dies before it. Throws std::system_error carrying
// the platform's start error.
pid_t startChild(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment);

// Waits for `child` to end and returns its exit code, or -1 when it ended without one (killed by a signal).
// `beforeReap` runs once the child has ended but before its pid is released. Throws std::system_error when
// the wait fails.
int waitForChild(pid_t child, const std::function<void()>& beforeReap);

}  // namespace cairnfield::launcher
