#include "agent/exec/child_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cairnfield::exec {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ExecutableCandidates, FollowsTheSearchRulesOfExecvp) {
  EXPECT_THAT(executableCandidates("git", "/usr/local/bin:/usr/bin/"),
              ElementsAre("/usr/local/bin/git", "/usr/bin/git"));
  // An empty entry stands for the working directory.
  EXPECT_THAT(executableCandidates("git", ":/bin:"), ElementsAre("git", "/bin/git", "git"));
  EXPECT_THAT(executableCandidates("git", std::nullopt), ElementsAre("/bin/git", "/usr/bin/git"));
  // A program with a slash is never searched for.
  EXPECT_THAT(executableCandidates("./run.sh", "/bin"), ElementsAre("./run.sh"));
  EXPECT_THAT(executableCandidates("/usr/bin/git", "/bin"), ElementsAre("/usr/bin/git"));
  EXPECT_THAT(executableCandidates("", "/bin"), IsEmpty());
}

}  // namespace
}  // namespace cairnfield::exec
