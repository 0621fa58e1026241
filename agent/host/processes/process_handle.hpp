#pragma once
// One incarnation of a process: its pid and the time it started. The system may give a pid to
// another process once the first has ended; the pair names exactly one process.

namespace cairnfield::processes {

struct ProcessHandle {
  // The operating system's process id, greater than 0.
  int pid = 0;
  // The process's start time in milliseconds since the Unix epoch; may carry a fraction.
  double startedAt = 0;

  friend bool operator==(const ProcessHandle&, const ProcessHandle&) = default;
};

}  // namespace cairnfield::processes
