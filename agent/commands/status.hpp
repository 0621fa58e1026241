#pragma once
// The `status` command: what this machine runs, read from the state directory alone. It asks
// no service, starts nothing, writes no file and signals no process.

#include <ostream>

#include "agent/log/console.hpp"
#include "agent/log/logger.hpp"
#include "agent/state/state_paths.hpp"

namespace cairnfield::cli {

// What `status` needs: the state directory, the console's style (the table is coloured only
// where the console would colour), the command logger (tag "cli") for what could not be read,
// and whether to write one JSON document instead of the table.
struct StatusContext {
  StatePaths paths;
  log::ConsoleStyle style;
  log::Logger logger;
  bool json = false;
};

// Writes the machine, its assigned projects and the deployed ones awaiting teardown to `out`:
// a table, or with `json` the document described in status_view.hpp. Files that are missing,
// half-written or of another version are named as warnings on standard error (in JSON, in its
// `problems` list instead) and the rest is shown. Returns the exit status: 0, or 1 with an
// error naming `cairnfield setup` when there is no state directory and nothing is written to `out`.
int showStatus(const StatusContext& context, std::ostream& out);

}  // namespace cairnfield::cli
