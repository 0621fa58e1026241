// cairnfield-pack: builds a launcher that carries a runtime, an application bundle and a library archive.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "packaging/launcher_packer.hpp"
#include "packaging/pack_options.hpp"

int main(int argc, char** argv) {
  using namespace cairnfield::packaging;
  // With an argc of 0 both iterators equal argv and the list is empty, instead of starting past
  // the end.
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  PackOptions options;
  try {
    options = parsePackOptions(arguments);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "cairnfield-pack: %s\n%s", error.what(), packUsage().c_str());
    // Status 2 marks a command line that cannot be used, status 1 below a failure while packing.
    return 2;
  }
  // Has to be tested before packing, since parsing stops at the help option and may leave the
  // required paths empty.
  if (options.help) {
    std::fputs(packUsage().c_str(), stdout);
    return 0;
  }
  try {
    packLauncher(options, findLauncherStub());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "cairnfield-pack: %s\n", error.what());
    return 1;
  }
  return 0;
}
