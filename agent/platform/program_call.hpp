#pragma once
// A program and its arguments, as the agent hands them to the command runner on platforms whose
// command lines it only builds (package managers, process lists, process killers).

#include <string>
#include <vector>

namespace cairnfield::host {

struct ProgramCall {
  std::string program;
  std::vector<std::string> arguments;

  // The program and its arguments joined by blanks, as log lines name a command.
  std::string text() const {
    std::string joined = program;
    for (const auto& argument : arguments) joined += " " + argument;
    return joined;
  }

  friend bool operator==(const ProgramCall&, const ProgramCall&) = default;
};

}  // namespace cairnfield::host
