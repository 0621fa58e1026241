/*
 * Exercises the path helpers and the atomic write on real files, with a fresh temporary directory
 * for each test. The atomic-write tests prepare a state on disk, call atomic::write, and read the
 * outcome back through readText, the mode and strayEntries, which reports names that should not be
 * there. The last two fork a child that rewrites one file in an endless loop, wait until its
 * temporary file shows up, and end it by a signal, so the parent can inspect what remains.
 */
#include "agent/base/files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

namespace cairnfield::files {
namespace {

namespace fs = std::filesystem;
using testing::modeOf;
using testing::TempDir;

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the caller goes on.
void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Every entry of `dir` other than the listed names: left-over temporary files.
std::vector<std::string> strayEntries(const fs::path& dir, const std::vector<std::string>& expected) {
  std::vector<std::string> stray;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) stray.push_back(name);
  }
  return stray;
}

// Each table row is put to both tests, so a regular file must also be denied as a directory and
// the other way round.
TEST(Files, ExistenceTestsFollowLinksAndTreatMissingComponentsAsAbsent) {
  TempDir dir;
  put(dir / "file", "x");
  fs::create_directory(dir / "dir");
  fs::create_symlink(dir / "file", dir / "link-to-file");
  fs::create_symlink(dir / "dir", dir / "link-to-dir");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  struct Case {
    const char* name;
    bool file;
    bool directory;
  };
  // The last three rows are absent for two reasons: stat gives ENOENT for a link whose target is
  // missing and for a missing name, but ENOTDIR for a path that goes on below a regular file.
  const Case cases[] = {
      {"file", true, false},
      {"dir", false, true},
      {"link-to-file", true, false},
      {"link-to-dir", false, true},
      {"dangling", false, false},
      {"missing", false, false},
      {"file/below-a-file", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fileExists(dir / c.name), c.file) << c.name;
    EXPECT_EQ(dirExists(dir / c.name), c.directory) << c.name;
  }
  // Any other failure of the status query is raised.
  fs::create_symlink(dir / "loop-b", dir / "loop-a");
  // The two links point at each other, so stat fails with ELOOP, which is neither of the error
  // numbers that existsAs turns into false.
  fs::create_symlink(dir / "loop-a", dir / "loop-b");
  EXPECT_THROW(fileExists(dir / "loop-a"), fs::filesystem_error);
}

TEST(Files, EnsureFileCreatesOnlyTheParentChainAndResolvesRelativePaths) {
  TempDir dir;
  const auto full = ensureFile(dir / "a" / "b" / "c.json");
  EXPECT_EQ(full, dir / "a" / "b" / "c.json");
  EXPECT_TRUE(dirExists(dir / "a" / "b"));
  EXPECT_FALSE(fs::exists(full));

  // The working directory belongs to the whole process, so it is saved here and put back before
  // the remaining checks.
  const auto previous = fs::current_path();
  fs::current_path(dir.path());
  // "x/.." cancels out before anything is created, so only y comes into being; the check on x
  // below relies on this.
  EXPECT_EQ(ensureFile("x/../y/z.txt"), dir / "y" / "z.txt");
  EXPECT_EQ(ensureFile("top.txt"), dir / "top.txt");  // parent exists: nothing created
  fs::current_path(previous);
  EXPECT_TRUE(dirExists(dir / "y"));
  EXPECT_FALSE(fs::exists(dir / "x"));

  ensureDir(dir / "d" / "e");
  ensureDir(dir / "d" / "e");  // an existing directory is fine
  EXPECT_TRUE(dirExists(dir / "d" / "e"));
  // With c.json now a regular file, a directory below it cannot be created, and ensureDir must
  // raise that.
  put(full, "x");
  EXPECT_THROW(ensureDir(full / "below"), fs::filesystem_error);
}

TEST(AtomicWrite, CreatesWithUmaskModeAndReplacesKeepingModeAndOwner) {
  TempDir dir;
  // A new file gets 0666 less the umask: 0666 without the bits of 027 is 0640. The umask is
  // process-wide, so the previous one is restored straight after the write.
  const mode_t previousMask = ::umask(027);
  atomic::write(dir / "new.json", "{}");
  ::umask(previousMask);
  EXPECT_EQ(readText(dir / "new.json"), "{}");
  EXPECT_EQ(modeOf(dir / "new.json"), 0640u);

  // The old text is longer than its replacement, so a write over it in place without truncation
  // would leave a visible tail.
  put(dir / "old.json", "old content that is longer");
  ::chmod((dir / "old.json").c_str(), 0604);
  // Giving a file to another user needs privileges, so the ownership part runs only for the
  // superuser; the mode is checked for everyone.
  const bool superuser = ::geteuid() == 0;
  if (superuser) {
    ASSERT_EQ(::chown((dir / "old.json").c_str(), 4321, 4321), 0);
  }
  atomic::write(dir / "old.json", "new");
  EXPECT_EQ(readText(dir / "old.json"), "new");
  // A new file under umask 022 would have 0644 and under 027 0640, so 0604 shows that the mode
  // came from the replaced file.
  EXPECT_EQ(modeOf(dir / "old.json"), 0604u);
  if (superuser) {
    struct stat status {};
    ::stat((dir / "old.json").c_str(), &status);
    EXPECT_EQ(status.st_uid, 4321u);
    EXPECT_EQ(status.st_gid, 4321u);
  }
  EXPECT_TRUE(strayEntries(dir.path(), {"new.json", "old.json"}).empty());
}

TEST(AtomicWrite, FixedModeAppliesToNewAndExistingFiles) {
  TempDir dir;
  atomic::write(dir / "secret.json", "a", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(modeOf(dir / "secret.json"), 0600u);
  ::chmod((dir / "secret.json").c_str(), 0644);
  // The file was widened to 0644 just before. Had the write kept the existing mode, as it does
  // without a `mode` argument, the next check would see 0644 instead of 0600.
  atomic::write(dir / "secret.json", "b", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(modeOf(dir / "secret.json"), 0600u);
  EXPECT_EQ(readText(dir / "secret.json"), "b");
}

TEST(AtomicWrite, ReplacesTheTargetOfASymbolicLinkAndKeepsTheLink) {
  TempDir dir;
  fs::create_directory(dir / "real");
  put(dir / "real" / "data.json", "old");
  // A relative link target counts from the directory that holds the link, not from the working
  // directory, so the write has to resolve it that way. The second link adds one more step to the
  // chain.
  fs::create_symlink("real/data.json", dir / "link.json");
  fs::create_symlink("link.json", dir / "link-to-link.json");
  atomic::write(dir / "link-to-link.json", "new");
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  EXPECT_TRUE(fs::is_symlink(dir / "link-to-link.json"));
  EXPECT_EQ(readText(dir / "real" / "data.json"), "new");

  // Here the target does not exist yet. The write must create it in real/ and leave the link
  // alone, rather than put a regular file in the link's place.
  fs::create_symlink("real/fresh.json", dir / "dangling.json");
  atomic::write(dir / "dangling.json", "fresh");
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.json"));
  EXPECT_EQ(readText(dir / "real" / "fresh.json"), "fresh");
}

TEST(AtomicWrite, FailureLeavesTheOldContentAndNoTemporaryFile) {
  TempDir dir;
  fs::create_directory(dir / "target");  // renaming a file over a directory fails
  put(dir / "target" / "inside", "kept");
  EXPECT_THROW(atomic::write(dir / "target", "text"), fs::filesystem_error);
  EXPECT_EQ(readText(dir / "target" / "inside"), "kept");
  EXPECT_TRUE(strayEntries(dir.path(), {"target"}).empty());

  // Missing parent directories are an error for atomic::write; a caller that needs them created
  // calls ensureFile first.
  EXPECT_THROW(atomic::write(dir / "missing-dir" / "file", "text"), fs::filesystem_error);
}

TEST(AtomicWrite, ConcurrentWritersNeverShareATemporaryFile) {
  TempDir dir;
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([&dir, t] {
      // Each thread writes its own letter at its own length, from 1000 times 'a' for thread 0 to
      // 1005 times 'f' for thread 5, so blended content would show as differing letters.
      for (int i = 0; i < 40; ++i) atomic::write(dir / "shared.json", std::string(1000 + t, char('a' + t)));
    });
  }
  for (auto& writer : writers) writer.join();
  const auto text = readText(dir / "shared.json");
  // This must stop the test on an empty file, because the next check takes the first character as
  // the expected one.
  ASSERT_GE(text.size(), 1000u);
  EXPECT_EQ(text, std::string(text.size(), text[0])) << "content must never be a mixture";
  EXPECT_TRUE(strayEntries(dir.path(), {"shared.json"}).empty());
}

TEST(AtomicWrite, ProcessEndedByASignalDuringAWriteLeavesNoTemporaryFile) {
  TempDir dir;
  put(dir / "big.json", "old");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // At 64 MiB a write lasts long enough for the parent, which looks every 2 ms, to catch the
    // temporary file.
    const std::string huge(64u << 20, 'x');
    // The loop has no exit of its own, so the child does not run on into the parent's half of the
    // test.
    for (;;) atomic::write(dir / "big.json", huge);
  }
  // Wait for the child's temporary file to appear, then end the child.
  bool sawTemporary = false;
  // Gives up after 2000 looks, at least four seconds of sleeping, so a child that never writes
  // cannot hang the test.
  for (int i = 0; i < 2000 && !sawTemporary; ++i) {
    sawTemporary = !strayEntries(dir.path(), {"big.json"}).empty();
    if (!sawTemporary) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(child, SIGTERM);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Asserted only after the child has been signalled and waited for; an earlier return would leave
  // it running.
  ASSERT_TRUE(sawTemporary);
  // The child must still die of SIGTERM itself, so that its parent sees the true cause; removing
  // the temporary file must not turn the signal into an ordinary exit.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_TRUE(strayEntries(dir.path(), {"big.json"}).empty());
  const auto text = readText(dir / "big.json");
  // The child may have finished no write or several before the signal, so both the old text and
  // one complete new text are right.
  EXPECT_TRUE(text == "old" || text.size() == (64u << 20)) << "never a mixture";
}

TEST(AtomicWrite, TheNextWriteRemovesWhatAWriterKilledOutrightLeftBehind) {
  TempDir dir;
  put(dir / "big.json", "old");
  // The name has the form of a temporary file but belongs to other.json, so writes to big.json
  // have to leave it in place.
  put(dir / "other.json.tmp-1-1", "not ours: another file's name");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string huge(64u << 20, 'x');
    for (;;) atomic::write(dir / "big.json", huge);
  }
  bool sawTemporary = false;
  for (int i = 0; i < 2000 && !sawTemporary; ++i) {
    // Both known names are excluded, so the one remaining entry is the temporary file of the
    // child.
    sawTemporary = strayEntries(dir.path(), {"big.json", "other.json.tmp-1-1"}).size() == 1;
    if (!sawTemporary) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(sawTemporary);
  EXPECT_EQ(strayEntries(dir.path(), {"big.json", "other.json.tmp-1-1"}).size(), 1u) << "SIGKILL cannot be caught";

  // This write runs in the parent, a different process from the one that left the file, so the
  // clean-up cannot depend on state held in the memory of the dead writer.
  atomic::write(dir / "big.json", "new");
  EXPECT_TRUE(strayEntries(dir.path(), {"big.json", "other.json.tmp-1-1"}).empty());
  EXPECT_EQ(readText(dir / "big.json"), "new");
  EXPECT_TRUE(fileExists(dir / "other.json.tmp-1-1"));
}

}  // namespace
}  // namespace cairnfield::files
