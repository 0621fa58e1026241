#pragma once
// The command line of cairnfield-pack.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cairnfield::packaging {

// A command line that cannot be used; its text says why.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What to pack and where to write the launcher.
struct PackOptions {
  std::filesystem::path runtime;                 // --runtime: the runtime executable
  std::filesystem::path bundle;                  // --bundle: the application bundle
  std::optional<std::filesystem::path> libsDir;  // --libs: a directory whose regular files form the library archive
  std::optional<std::filesystem::path> libsTar;  // --libs-tar: a tar file taken as the library archive as it is
  bool jsPrelude = false;                        // --js-prelude: put the module prelude before the bundle's code
  std::filesystem::path output;                  // --output: the launcher to write
  std::optional<std::string> runtimeDigest;      // --runtime-digest: recorded instead of the computed digest
  std::optional<std::string> bundleDigest;       // --bundle-digest
  std::optional<std::string> libsDigest;         // --libs-digest
  int runtimeLevel = 6;                          // --runtime-level: zlib level of the runtime payload (0: stored)
  bool help = false;                             // --help: print the usage and do nothing else
};

// The usage text, ending with a line break.
std::string packUsage();

// Parses the arguments after the program name; options take their value as the next argument or after "=".
// Throws UsageError for unknown, repeated or missing options, both library options, or a digest that is not
// 64 hexadecimal characters.
PackOptions parsePackOptions(const std::vector<std::string>& arguments);

}  // namespace cairnfield::packaging
