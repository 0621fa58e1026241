#pragma once
// The environment handed to the runtime: the launcher's own, with the library directory put first on the
// loader's search path when the library archive held files.

#include <string>
#include <string_view>
#include <vector>

namespace cairnfield::launcher {

// The platform whose environment rules apply.
enum class EnvironmentRules {
  Posix,    // names are case-sensitive, path lists are separated by ':'
  Windows,  // names are compared without regard to case, path lists are separated by ';'
};

// `environment` ("NAME=value" entries, in order) as the child gets it. With an empty `libraryDirectory` it is
// returned unchanged. Otherwise every LD_LIBRARY_PATH entry is dropped and "LD_LIBRARY_PATH=<value>" is
// appended last: the library directory alone, or, when the first LD_LIBRARY_PATH entry has a non-empty value,
// the library directory, the path-list separator and that value.
std::vector<std::string> childEnvironment(std::vector<std::string> environment, std::string_view libraryDirectory,
                                          EnvironmentRules rules);

}  // namespace cairnfield::launcher
