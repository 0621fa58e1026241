#pragma once
// Ending the agent's process from wherever a condition makes going on impossible.

namespace cairnfield {

// Flushes the console streams and ends the process with `status`; exit handlers run, so
// temporary files of writes under way are removed.
[[noreturn]] void exitProcess(int status);

}  // namespace cairnfield
