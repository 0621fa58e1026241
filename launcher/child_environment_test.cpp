/*
 * Runs childEnvironment over a table of independent cases, each giving an entry list, a library
 * directory and a rule set, and compares the whole resulting list. Order and duplicates therefore
 * count: kept entries stay in their places and the new one comes last.
 */
#include "launcher/child_environment.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cairnfield::launcher {
namespace {

using Environment = std::vector<std::string>;

TEST(ChildEnvironment, PutsTheLibraryDirectoryFirstOnTheSearchPath) {
  struct Case {
    const char* what;
    Environment environment;
    const char* libraryDirectory;
    EnvironmentRules rules;
    Environment expected;
  };
  // The row with a set but empty value guards the separator: "/tmp/u/lib:" would end in an empty
  // path element, which the loader takes as the current directory. In the Windows row the
  // mixed-case entry is dropped, its value C:\x follows C:\t\lib after ';', and the name is
  // written in capitals. The bare "LD_LIBRARY_PATH" in the last row has no '=', so it is kept as
  // it stands.
  const std::vector<Case> cases = {
      {"no library directory: unchanged, duplicates and all",
       {"A=1", "LD_LIBRARY_PATH=/old", "LD_LIBRARY_PATH=/second", "B"},
       "",
       EnvironmentRules::Posix,
       {"A=1", "LD_LIBRARY_PATH=/old", "LD_LIBRARY_PATH=/second", "B"}},
      {"unset", {"A=1"}, "/tmp/u/lib", EnvironmentRules::Posix, {"A=1", "LD_LIBRARY_PATH=/tmp/u/lib"}},
      {"set but empty is unset",
       {"LD_LIBRARY_PATH=", "A=1"},
       "/tmp/u/lib",
       EnvironmentRules::Posix,
       {"A=1", "LD_LIBRARY_PATH=/tmp/u/lib"}},
      {"set: the old value follows",
       {"LD_LIBRARY_PATH=/opt/a:/opt/b", "A=1"},
       "/tmp/u/lib",
       EnvironmentRules::Posix,
       {"A=1", "LD_LIBRARY_PATH=/tmp/u/lib:/opt/a:/opt/b"}},
      {"the first of several entries is the old value; none is left behind",
       {"LD_LIBRARY_PATH=/first", "LD_LIBRARY_PATH=/second"},
       "/l",
       EnvironmentRules::Posix,
       {"LD_LIBRARY_PATH=/l:/first"}},
      {"other case is another variable on POSIX",
       {"ld_library_path=/x"},
       "/l",
       EnvironmentRules::Posix,
       {"ld_library_path=/x", "LD_LIBRARY_PATH=/l"}},
      {"names without regard to case and ';' on Windows",
       {"Ld_Library_Path=C:\\x", "PATH=C:\\w"},
       "C:\\t\\lib",
       EnvironmentRules::Windows,
       {"PATH=C:\\w", "LD_LIBRARY_PATH=C:\\t\\lib;C:\\x"}},
      {"a name prefix is not the variable",
       {"LD_LIBRARY_PATHS=/x", "LD_LIBRARY_PATH"},
       "/l",
       EnvironmentRules::Posix,
       {"LD_LIBRARY_PATHS=/x", "LD_LIBRARY_PATH", "LD_LIBRARY_PATH=/l"}},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the printed text tells which row failed.
  for (const Case& c : cases) {
    EXPECT_EQ(childEnvironment(c.environment, c.libraryDirectory, c.rules), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace cairnfield::launcher
