#pragma once
// One incarnation of a process: its pid and the time it started. The system may give a pid to
// another process once the first has ended; the pair names exactly one process.

#include "agent/base/json.hpp"
#include "agent/records/validation.hpp"

namespace cairnfield::records {

struct ProcessHandle {
  // The operating system's process id, greater than 0.
  int pid = 0;
  // The process's start time in milliseconds since the Unix epoch; may carry a fraction.
  double startedAt = 0;

  // Checks `value` as a process handle at the checker's current path.
  static ProcessHandle check(Checker& checker, const Json& value);
  // The validated handle; throws ValidationError.
  static ProcessHandle validate(const Json& value) { return validateRecord<ProcessHandle>(value); }
  // `pid`, then `startedAt`.
  Json toJson() const;

  friend bool operator==(const ProcessHandle&, const ProcessHandle&) = default;
};

}  // namespace cairnfield::records
