#pragma once
// Ending the agent's process: at once, from wherever a condition makes going on impossible, or
// by setting the status that main returns once the event loop has run dry.

namespace cairnfield {

// Flushes the console streams and ends the process with `status` at once; temporary files of
// writes under way are still removed.
[[noreturn]] void exitProcess(int status);

// The status main returns when the agent's work is done; 0 unless a handler sets another.
class ExitStatus {
 public:
  void set(int status) { value_ = status; }
  int value() const { return value_; }

 private:
  int value_ = 0;
};

}  // namespace cairnfield
