#pragma once
// One incarnation of a process: its pid and the time it started (see the record's header).

#include "agent/records/process_handle.hpp"

namespace cairnfield::processes {

using ProcessHandle = records::ProcessHandle;

}  // namespace cairnfield::processes
