/*
 * Checks how a program name becomes a list of paths to try, and what a started child inherits,
 * takes on itself or fails on. The list is compared directly, while the other tests start real
 * processes through spawnChild. Most of those go through exitCodeOf, where a small shell script
 * inspects its own process and answers with its exit code. Waiting for a child, reading its status
 * and reaping it happen in that order, because the status is gone after the reap.
 */
#include "agent/exec/child_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace cairnfield::exec {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ExecutableCandidates, FollowsTheSearchRulesOfExecvp) {
  // The trailing slash of the second entry is not doubled in the result.
  EXPECT_THAT(executableCandidates("git", "/usr/local/bin:/usr/bin/"),
              ElementsAre("/usr/local/bin/git", "/usr/bin/git"));
  // An empty entry stands for the working directory.
  EXPECT_THAT(executableCandidates("git", ":/bin:"), ElementsAre("git", "/bin/git", "git"));
  // An absent PATH falls back to two fixed directories, whereas an empty entry in a present PATH
  // yields the bare name.
  EXPECT_THAT(executableCandidates("git", std::nullopt), ElementsAre("/bin/git", "/usr/bin/git"));
  // A program with a slash is never searched for.
  EXPECT_THAT(executableCandidates("./run.sh", "/bin"), ElementsAre("./run.sh"));
  EXPECT_THAT(executableCandidates("/usr/bin/git", "/bin"), ElementsAre("/usr/bin/git"));
  EXPECT_THAT(executableCandidates("", "/bin"), IsEmpty());
}

// The exit code of `/bin/sh -c <script>` started with `closing` and `restrictions`, once it has ended.
int exitCodeOf(const std::string& script, DescriptorClosing closing, ChildRestrictions restrictions = {}) {
  ChildSpec plan;
  plan.candidates = {"/bin/sh"};
  plan.arguments = {"sh", "-c", script};
  plan.environment = {"PATH=/usr/bin:/bin"};
  plan.descriptorClosing = closing;
  plan.restrictions = std::move(restrictions);
  SpawnOutcome outcome = spawnChild(plan);
  EXPECT_EQ(outcome.startError, 0);
  // No probe script exits with -1, so a missing child or status cannot pass for an expected 0 or
  // 1.
  if (!outcome.child) return -1;
  // WNOWAIT blocks until the child has ended but leaves it a zombie, so that peekExit can still
  // read its status and reap can collect it.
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
  // F_DUPFD picks the lowest free number from 200 up and leaves close-on-exec off, so only the
  // closing in the child can get rid of the copy.
  const int high = ::fcntl(low, F_DUPFD, 200);
  ASSERT_GE(high, 200);
  // Exits with 0 if either descriptor is open in the shell and with 1 if neither is.
  const std::string probe =
      "[ -e /proc/$$/fd/" + std::to_string(low) + " ] || [ -e /proc/$$/fd/" + std::to_string(high) + " ]";
  for (const auto closing : {DescriptorClosing::automatic, DescriptorClosing::listed, DescriptorClosing::byLimit}) {
    SCOPED_TRACE(static_cast<int>(closing));
    // Without this control, a shell that could not see /proc would also answer 1 below and look
    // like success.
    EXPECT_EQ(exitCodeOf("[ -e /proc/$$/fd/0 ]", closing), 0) << "the probe sees an open descriptor";
    EXPECT_EQ(exitCodeOf(probe, closing), 1) << "an inherited descriptor is still open in the child";
  }
  ::close(high);
  ::close(low);
}

// A Landlock ruleset that handles the creation of regular files and allows it nowhere; none where
// the kernel has no Landlock.
std::shared_ptr<const UniqueFd> rulesetRefusingNewFiles() {
  constexpr std::uint64_t kMakeRegular = 1ULL << 8;
  // One 64-bit word is the whole attribute passed: the mask of handled file system rights.
  // Handling a right without adding a rule for it denies it everywhere.
  const std::uint64_t handled[1] = {kMakeRegular};
  const long fd = ::syscall(SYS_landlock_create_ruleset, handled, sizeof handled, 0U);
  if (fd < 0) return nullptr;
  return std::make_shared<const UniqueFd>(static_cast<int>(fd));
}

TEST(SpawnChild, TakesItsOomScoreAndRulesetBeforeTheProgramRunsAndPassesThemOn) {
  const auto ruleset = rulesetRefusingNewFiles();
  if (!ruleset) GTEST_SKIP() << "the kernel has no Landlock";
  const std::string file = (std::filesystem::temp_directory_path() / ("child-" + std::to_string(::getpid()))).string();
  // cat and the inner sh are processes started by the script, so both halves also show
  // inheritance. The inner sh takes the failed redirection on itself, and `!` turns its failure
  // into success.
  const std::string script = "[ \"$(cat /proc/self/oom_score_adj)\" = 700 ] && ! sh -c ': > " + file + "'";
  EXPECT_EQ(exitCodeOf(script, DescriptorClosing::automatic, {.ruleset = ruleset, .oomScoreAdj = 700}), 0);
  EXPECT_FALSE(std::filesystem::exists(file));
  // The same ruleset serves another start.
  EXPECT_EQ(exitCodeOf(script, DescriptorClosing::automatic, {.ruleset = ruleset, .oomScoreAdj = 700}), 0);
  std::string ownScore;
  {
    char text[16] = {};
    const int fd = ::open("/proc/self/oom_score_adj", O_RDONLY | O_CLOEXEC);
    ASSERT_GT(::read(fd, text, sizeof text - 1), 0);
    ::close(fd);
    // Cut at the newline, as the shell's $(...) drops it too and the two are compared as text.
    ownScore = std::string(text, std::strcspn(text, "\n"));
  }
  // Creating the same file succeeds here, which shows that the ruleset, not the directory's
  // permissions, stopped it before.
  EXPECT_EQ(exitCodeOf("[ \"$(cat /proc/self/oom_score_adj)\" = " + ownScore + " ] && : > " + file,
                       DescriptorClosing::automatic),
            0)
      << "an ordinary child keeps the agent's score and rights";
  std::filesystem::remove(file);
}

TEST(SpawnChild, AChildThatCannotEnforceItsRulesetDoesNotStart) {
  // Any descriptor but a ruleset's.
  auto notARuleset = std::make_shared<const UniqueFd>(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ChildSpec plan;
  plan.candidates = {"/bin/true"};
  plan.arguments = {"true"};
  plan.restrictions.ruleset = notARuleset;
  SpawnOutcome outcome = spawnChild(plan);
  EXPECT_NE(outcome.startError, 0);
  // A failed start can still leave a process behind, which has to be waited for and reaped like
  // any other.
  if (outcome.child) {
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(outcome.child->pid()), &info, WEXITED | WNOWAIT);
    outcome.child->reap();
  }
}

}  // namespace
}  // namespace cairnfield::exec
