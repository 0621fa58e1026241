/*
 * Checks the start failure message word for word, using executables prepared in a temporary
 * directory and made-up start errors; nothing is actually started. One table covers both missing
 * loaders and each condition that must fall back to the plain error.
 */
#include "launcher/start_failure.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/launcher_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace cairnfield::launcher {
namespace {

const std::string kMusl = "/lib/ld-musl-x86_64.so.1";
// The glibc loader on x86-64 is named "ld-linux-x86-64.so.2", so the 9 gives a path that looks
// like glibc but is not expected to exist.
const std::string kMissingGlibc = "/lib64/ld-linux-x86-64.so.9";

// Spells the text out again instead of calling the code's own quoting, so a change in wording or
// quoting fails the test.
std::string longMessage(const std::string& interpreter, const std::string& hint, const std::string& runtime) {
  return "failed to start node: the embedded node runtime requires the ELF interpreter \"" + interpreter +
         "\", which does not exist on this system -- " + hint + ". The runtime itself was extracted fine (" + runtime +
         "); it is the loader that is missing. Rebuild this application with a target matching the host's C library";
}

TEST(ExplainStartFailure, NamesAMissingLoaderAndWhichCLibraryTheRuntimeWantsElseKeepsTheStartError) {
  cairnfield::testing::TempDir dir;
  const std::string musl = (dir / "musl-node").string();
  const std::string glibc = (dir / "glibc-node").string();
  const std::string present = (dir / "present-node").string();
  const std::string script = (dir / "script-node").string();
  testing::copyWithInterpreter("/bin/true", musl, kMusl);
  testing::copyWithInterpreter("/bin/true", glibc, kMissingGlibc);
  // An unmodified copy keeps the host's own loader, which exists, so the diagnosis must not
  // appear.
  std::filesystem::copy_file("/bin/true", present);
  // Names an interpreter that does not exist, but in a "#!" line and not in an ELF header, so it
  // must not be diagnosed.
  testing::writeFile(script, "#!/nonexistent/interpreter\n", std::filesystem::perms(0755));
  // With a musl loader installed the first case would rightly get the plain message, so the test
  // stops here with the reason.
  ASSERT_FALSE(std::filesystem::exists(kMusl)) << "this host has a musl loader";

  // what() joins the given text and the error's message with ": ", the form that `plain` expects.
  const auto startError = [](std::errc code, const std::string& path) {
    return std::system_error(std::make_error_code(code), "fork/exec " + path);
  };
  const auto plain = [&](std::errc code, const std::string& path) {
    return "failed to start node: fork/exec " + path + ": " + std::make_error_code(code).message();
  };
  const std::string muslHint =
      "this binary carries a musl build of node, but this host does not provide that loader (it looks like a glibc "
      "system, e.g. Debian or Ubuntu)";
  const std::string glibcHint =
      "this binary carries a glibc build of node, but this host does not provide that loader (it looks like a musl "
      "system, e.g. Alpine)";
  // Never created, so the check that the runtime exists fails and the plain error stays.
  const std::string missing = (dir / "missing-node").string();
  using std::errc;
  struct Case {
    const char* what;
    std::string runtime;
    errc code;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"missing musl loader", musl, errc::no_such_file_or_directory, longMessage(kMusl, muslHint, musl)},
      {"missing glibc loader", glibc, errc::no_such_file_or_directory, longMessage(kMissingGlibc, glibcHint, glibc)},
      {"loader present", present, errc::no_such_file_or_directory, plain(errc::no_such_file_or_directory, present)},
      {"not ELF", script, errc::no_such_file_or_directory, plain(errc::no_such_file_or_directory, script)},
      {"runtime itself missing", missing, errc::no_such_file_or_directory,
       plain(errc::no_such_file_or_directory, missing)},
      {"another start error", musl, errc::permission_denied, plain(errc::permission_denied, musl)},
  };
  // The last case reuses the musl copy with a different error code, showing that a missing loader
  // alone does not bring up the diagnosis.
  for (const Case& c : cases) {
    EXPECT_EQ(explainStartFailure(c.runtime, startError(c.code, c.runtime)), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace cairnfield::launcher
