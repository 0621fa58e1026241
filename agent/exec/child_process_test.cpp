#include "agent/exec/child_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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

// The exit code of `/bin/sh -c <script>` started with `closing`, once it has ended.
int exitCodeOf(const std::string& script, DescriptorClosing closing) {
  ChildSpec plan;
  plan.candidates = {"/bin/sh"};
  plan.arguments = {"sh", "-c", script};
  plan.environment = {"PATH=/usr/bin:/bin"};
  plan.descriptorClosing = closing;
  SpawnOutcome outcome = spawnChild(plan);
  EXPECT_EQ(outcome.startError, 0);
  if (!outcome.child) return -1;
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(outcome.child->pid()), &info, WEXITED | WNOWAIT);
  const auto status = outcome.child->peekExit();
  outcome.child->reap();
  return status && status->exitCode ? *status->exitCode : -1;
}

TEST(SpawnChild, InheritsNoDescriptorBeyondTheStandardThreeWhicheverWayTheyAreClosed) {
  // Descriptors without close-on-exec, as Asio's sockets are: a low one and one far up.
  const int low = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(low, 3);
  const int high = ::fcntl(low, F_DUPFD, 200);
  ASSERT_GE(high, 200);
  const std::string probe =
      "[ -e /proc/$$/fd/" + std::to_string(low) + " ] || [ -e /proc/$$/fd/" + std::to_string(high) + " ]";
  for (const auto closing : {DescriptorClosing::automatic, DescriptorClosing::listed, DescriptorClosing::byLimit}) {
    SCOPED_TRACE(static_cast<int>(closing));
    EXPECT_EQ(exitCodeOf("[ -e /proc/$$/fd/0 ]", closing), 0) << "the probe sees an open descriptor";
    EXPECT_EQ(exitCodeOf(probe, closing), 1) << "an inherited descriptor is still open in the child";
  }
  ::close(high);
  ::close(low);
}

}  // namespace
}  // namespace cairnfield::exec
