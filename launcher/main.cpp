// The launcher: runs the runtime it carries on the bundle it carries, with the user's arguments.

#include <unistd.h>

#include <string>
#include <vector>

#include "launcher/run_sequence.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> userArguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const cairnfield::launcher::RunResult result = cairnfield::launcher::run("/proc/self/exe", userArguments);
  if (result.error) {
    const std::string line = *result.error + "\n";
    // One write, so that the line is never interleaved with the child's output.
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
  }
  return result.status;
}
