/*
 * Checks the overlay on fixed maps with the system's name passed in, so each system's rule is
 * tested wherever the tests run, and checks the merge against the test process's real environment.
 */
#include "agent/host/processes/merge_env.hpp"

#include "agent/platform/platform.hpp"
#include "tests/support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace cairnfield::processes {
namespace {

TEST(MergeEnv, WindowsMatchesNamesWithoutRegardToCase) {
  const Environment base{{"Path", "C:\\Windows"}, {"HOME", "/home/a"}};
  const Environment merged = overlayEnvironment(base, {{"PATH", "C:\\tools"}, {"PORT", "3000"}}, host::kWindows);
  EXPECT_EQ(merged, (Environment{{"HOME", "/home/a"}, {"PORT", "3000"}, {"Path", "C:\\tools"}}));
}

TEST(MergeEnv, ElsewhereNamesAreCaseSensitive) {
  const Environment base{{"Path", "/a"}, {"HOME", "/home/a"}};
  for (const std::string_view os : {host::kLinux, host::kDarwin}) {
    const Environment merged = overlayEnvironment(base, {{"PATH", "/b"}, {"HOME", "/home/b"}}, os);
    EXPECT_EQ(merged, (Environment{{"HOME", "/home/b"}, {"PATH", "/b"}, {"Path", "/a"}})) << os;
  }
}

TEST(MergeEnv, StartsFromTheAgentsOwnEnvironment) {
  // The probe object lives until the lambda returns, so it is there while mergeEnv reads the
  // environment; the checks below then read the copy in the map.
  const Environment merged = [] {
    const testing::ScopedEnv probe("CAIRNFIELD_MERGE_ENV_PROBE", "agent");
    return mergeEnv({{"CAIRNFIELD_MERGE_ENV_GIVEN", "given"}});
  }();
  EXPECT_EQ(merged.at("CAIRNFIELD_MERGE_ENV_PROBE"), "agent");
  EXPECT_EQ(merged.at("CAIRNFIELD_MERGE_ENV_GIVEN"), "given");
  // Holds when the test process itself was started with PATH set.
  EXPECT_EQ(merged.count("PATH"), 1u);
}

}  // namespace
}  // namespace cairnfield::processes
