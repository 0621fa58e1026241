/*
 * Exercises Toolchain against a release mirror and a temporary home: installing the tool manager,
 * preparing a release directory's tools, and running project scripts with the result. One test
 * downloads through ensure(); the others first link in a binary that is installed once per
 * process, then call prepare() or run() on a fresh loop. Expected failures are caught as exception
 * pointers and compared as text with their causes. The fixture's home, state paths and HOME
 * variable all point into one temporary directory, so tests share no state but that binary.
 */
#include "agent/host/mise/toolchain.hpp"

#include "agent/exec/command_runner.hpp"
#include "agent/host/mise/mise_assets.hpp"
#include "agent/host/mise/mise_environment.hpp"
#include "tests/support/capture_console.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/release_mirror.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_archives.hpp"
#include "tests/support/test_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <stdlib.h>

#include <optional>

namespace cairnfield::mise {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using cairnfield::testing::CaptureConsole;
using cairnfield::testing::readFile;
using cairnfield::testing::ReleaseFiles;
using cairnfield::testing::ReleaseMirror;
using cairnfield::testing::runLoop;
using cairnfield::testing::TempDir;
using cairnfield::testing::writeFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Raises the plain style to the verbose level, so that the "[debug]" line of a repeated ensure()
// shows up in the captured output.
log::ConsoleStyle verbose() {
  log::ConsoleStyle style = CaptureConsole::plainStyle();
  style.level = log::kVerboseLevel;
  return style;
}

// The error text of a failure, with its causes.
std::string describe(const std::exception_ptr& error) { return error ? log::errorText(error) : "no failure"; }

using cairnfield::testing::ScopedEnv;

// The tool manager installed once from the release mirror, for the tests that need it present.
const fs::path& sharedMiseBinary() {
  // Both statics live until the process ends, so the file behind the returned path stays there to
  // be linked by later tests. The directory must be declared before the path, whose initializer
  // installs into it.
  static TempDir home;
  static const fs::path binary = [] {
    // A static's initializer cannot co_await, so the installation runs to its end on a loop of its
    // own. It happens on the first call; later calls only return the path.
    return runLoop([](asio::io_context& loop) -> asio::awaitable<fs::path> {
      CaptureConsole console(loop);
      installer::Installer installer(loop.get_executor(), console.logger("cairnfield"));
      ReleaseMirror mirror(loop.get_executor());
      Toolchain toolchain(installer, StatePaths(home.path()), ReleaseFiles::miseVersion(), mirror.miseReleaseBase());
      co_return co_await toolchain.ensure();
    });
  }();
  return binary;
}

// Every test has a home of its own, whose path holds a blank, with its own state directory.
class ToolchainTest : public ::testing::Test {
 protected:
  // The directory must exist before a test starts a program with this HOME. The blank in "my home"
  // splits the path wherever a shell command uses it without quotes.
  ToolchainTest() : home_(root_ / "my home"), paths_(home_), homeVariable_("HOME", home_.string()) {
    fs::create_directories(home_);
  }

  // Puts the shared tool manager binary where this home's state directory keeps it.
  void placeMise() {
    // The path comes from the same state paths that withToolchain gives its Toolchain, so the
    // binary lies in the place where that toolchain looks for it.
    const fs::path target = miseBinary(miseDir(paths_), "linux");
    fs::create_directories(target.parent_path());
    // A hard link avoids a copy of the binary, but needs both temporary directories on one file
    // system. It throws when the target exists, so a test may call this once.
    fs::create_hard_link(sharedMiseBinary(), target);
  }

  // A release directory inside the projects directory, which the tool manager trusts.
  fs::path releaseDir() {
    const fs::path dir = paths_.projectsDir() / "p1" / "releases" / "r1";
    fs::create_directories(dir);
    return dir;
  }

  // A directory with `bin/node`, a script that stands in for the runtime, and its path.
  fs::path fakeNode() {
    // The semicolon in the name would end a shell command if the path were used without quotes.
    const fs::path dir = root_ / "fake;node";
    fs::create_directories(dir / "bin");
    // The script repeats its arguments, so `node --version` prints "fake node --version", which a
    // real runtime would not. A log with that line proves which node ran.
    writeFile(dir / "bin/node", "#!/bin/sh\necho \"fake node $*\"\n");
    fs::permissions(dir / "bin/node", fs::perms(0755));
    return dir;
  }

  // Runs `test(toolchain, console)` on a fresh loop, the toolchain of this home downloading from
  // a release mirror.
  template <class Test>
  void withToolchain(Test test) {
    // The loop runs to completion before this returns, so the test's coroutine may capture the
    // caller's locals by reference.
    runLoop(
        [&](asio::io_context& loop) -> asio::awaitable<void> {
          // Everything the toolchain uses is a local of this coroutine. It stays alive across the
          // co_await of the test and is destroyed in reverse order, the toolchain before the
          // installer that it was given.
          CaptureConsole console(loop, verbose());
          installer::Installer installer(loop.get_executor(), console.logger("cairnfield"));
          ReleaseMirror mirror(loop.get_executor());
          Toolchain toolchain(installer, paths_, ReleaseFiles::miseVersion(), mirror.miseReleaseBase());
          co_await test(toolchain, console, mirror);
        },
        std::chrono::seconds(120));
  }

  // The id "p1" matches the directory that releaseDir() creates under the projects directory.
  records::Project projectWithTools(std::string tools, bool useMiseFile = false) {
    records::Project project;
    project.id = "p1";
    project.config.tools = std::move(tools);
    project.config.useMiseFile = useMiseFile;
    return project;
  }

  // The order of these members matters: home_ is built from root_, and paths_ and homeVariable_
  // from home_. Destruction runs the other way, so root_ goes last.
  TempDir root_;
  fs::path home_;
  StatePaths paths_;
  ScopedEnv homeVariable_;
};

using cairnfield::testing::failureOf;

TEST_F(ToolchainTest, EnsureInstallsTheToolManagerFromTheReleaseMirror) {
  const std::string version = ReleaseFiles::miseVersion();
  withToolchain([&](Toolchain& toolchain, CaptureConsole& console, ReleaseMirror& mirror) -> asio::awaitable<void> {
    const fs::path binary = co_await toolchain.ensure();
    EXPECT_EQ(binary, paths_.stateDir() / "mise/mise/bin/mise");
    // Running the installed file proves that it was unpacked as a working executable, not merely
    // that a path was returned. The blank after the version keeps a longer version with the same
    // beginning from matching.
    std::vector<std::string> arguments{"--version"};
    const exec::RunResult ran = co_await exec::run(binary.string(), std::move(arguments), exec::RunOptions());
    EXPECT_THAT(ran.stdout, StartsWith(version + " "));

    const std::string asset = "mise-v" + version + "-linux-x64.tar.gz";
    // The output is copied before the second ensure() below, so that the closing success line is
    // still the last one in it.
    const std::string out = console.out();
    EXPECT_THAT(out, StartsWith("[info] [cairnfield] downloading " + mirror.miseReleaseBase() + "/v" + version + "/" +
                                asset + "\n"));
    // The size is taken from the mirror's own archive, so the expected progress line follows the
    // file when the release changes.
    const std::string size = std::to_string(fs::file_size(ReleaseFiles::miseFile(asset)));
    EXPECT_THAT(out, HasSubstr("[info] [cairnfield] downloading " + asset + ": 100% (" + size + " / " + size +
                               " bytes)\n[info] [cairnfield] verifying " + asset + " checksum\n"));
    EXPECT_THAT(
        out, ::testing::EndsWith("[success] [cairnfield] mise " + version + " installed at " + binary.string() + "\n"));

    // A second call must find the binary and return the same path. The last line is then the debug
    // message instead of another success message.
    EXPECT_EQ(co_await toolchain.ensure(), binary);
    EXPECT_THAT(console.out(), ::testing::EndsWith("[debug] [cairnfield] mise " + version + " already exists at " +
                                                   binary.string() + "\n"));
  });
}

TEST_F(ToolchainTest, PrepareAndRunPutTheListedToolsOnThePath) {
  placeMise();
  const fs::path node = fakeNode();
  const fs::path dir = releaseDir();
  // Inherited tool manager variables reach scripts, but never the tool manager's own runs.
  writeFile(dir / "mise.leak.toml", "[env]\nLEAKED = \"yes\"\n");
  // MISE_ENV=leak would make the tool manager load mise.leak.toml from the directory. If the
  // variable reached its own runs, LEAKED would appear in the prepared environment.
  ScopedEnv miseEnv("MISE_ENV", "leak");
  ScopedEnv miseDiff("__MISE_DIFF", "stale");
  const std::string tools = "node path:" + node.string() + "\n";
  // A repository's own .tool-versions that links elsewhere is replaced, its target untouched.
  writeFile(root_ / "victim", "original");
  fs::create_symlink(root_ / "victim", dir / ".tool-versions");

  withToolchain([&](Toolchain& toolchain, CaptureConsole&, ReleaseMirror&) -> asio::awaitable<void> {
    const ToolEnvironment env = co_await toolchain.prepare(dir, tools, false);
    // Writing through the link would leave the right text here too, so the test also checks that
    // the link is gone and that the victim file keeps its content.
    EXPECT_EQ(readFile(dir / ".tool-versions"), tools);
    EXPECT_FALSE(fs::is_symlink(dir / ".tool-versions"));
    EXPECT_EQ(readFile(root_ / "victim"), "original");
    // The listed tool has to come first on PATH, since a node installed on the machine would
    // otherwise be found before it.
    EXPECT_THAT(env.contains("PATH") ? env.at("PATH") : "", StartsWith((node / "bin").string() + ":"));
    EXPECT_FALSE(env.contains("LEAKED"));

    ProjectScript build;
    build.cwd = dir;
    build.env = env;
    // From projects/p1/releases/r1 the two steps up lead to projects/p1, so the log is
    // projects/p1/logs/build-r1.log. The test itself never creates that logs directory.
    build.logFile = dir / "../../logs/build-r1.log";
    build.project = projectWithTools(tools);
    // The first command shows that the prepared PATH reaches the script, the second which tool
    // manager variables it sees: the data directory under this home's state, and the inherited
    // "leak" and "stale".
    build.script = "node --version && echo \"data=$MISE_DATA_DIR env=$MISE_ENV diff=$__MISE_DIFF\"";
    build.timeout = 60;
    const std::exception_ptr failure = co_await failureOf(toolchain.run(build));
    EXPECT_EQ(failure, nullptr) << describe(failure);
    // (The tool manager itself warns about the stale __MISE_DIFF it was given.)
    EXPECT_THAT(readFile(build.logFile),
                ::testing::EndsWith("fake node --version\ndata=" + (miseDir(paths_) / "data").string() +
                                    " env=leak diff=stale\n"));
  });
}

TEST_F(ToolchainTest, AnEmptyListStillWritesTheFileAndTheProjectsOwnFileCanDecide) {
  placeMise();
  const fs::path node = fakeNode();
  const fs::path dir = releaseDir();
  // This file names the fake node while the list given to prepare() is empty, so PATH tells which
  // of the two was followed.
  writeFile(dir / ".tool-versions", "node path:" + node.string() + "\n");

  withToolchain([&](Toolchain& toolchain, CaptureConsole&, ReleaseMirror&) -> asio::awaitable<void> {
    // With the project's own configuration, the file in the directory stays and decides.
    const ToolEnvironment own = co_await toolchain.prepare(dir, "", true);
    EXPECT_THAT(own.contains("PATH") ? own.at("PATH") : "", StartsWith((node / "bin").string() + ":"));

    // This call must come second, because it empties the file that the call above relies on. The
    // node entry then has to vanish from PATH as well.
    const ToolEnvironment env = co_await toolchain.prepare(dir, "", false);
    EXPECT_TRUE(fs::exists(dir / ".tool-versions"));
    EXPECT_EQ(readFile(dir / ".tool-versions"), "");
    EXPECT_THAT(env.contains("PATH") ? env.at("PATH") : "", ::testing::Not(HasSubstr(node.string())));

    ProjectScript install;
    install.cwd = dir;
    install.env = env;
    install.logFile = dir / "install.log";
    install.project = projectWithTools("");
    install.script = "echo installed";
    co_await toolchain.run(install);
    // The whole log is compared, so any extra line from the tool manager would fail the test.
    EXPECT_EQ(readFile(install.logFile), "installed\n");

    // A blank script runs nothing and leaves the log alone.
    install.project = projectWithTools("node 20\n");
    // Blanks and a line end count as no script. The list names a tool that was never prepared
    // here, and the run must still end without an error.
    install.script = "  \n";
    install.logFile = dir / "untouched.log";
    co_await toolchain.run(install);
    EXPECT_FALSE(fs::exists(install.logFile));
  });
}

TEST_F(ToolchainTest, PrepareFailsWhenAToolCannotBeInstalled) {
  placeMise();
  const fs::path dir = releaseDir();
  withToolchain([&](Toolchain& toolchain, CaptureConsole&, ReleaseMirror&) -> asio::awaitable<void> {
    // The path does not exist, so the tool manager's install command fails. failureOf hands the
    // exception back as a value, so that its text can be examined.
    const std::exception_ptr failure = co_await failureOf(toolchain.prepare(dir, "node path:/nonexistent\n", false));
    EXPECT_THAT(describe(failure),
                StartsWith("Command failed with exit code 1: " + toolchain.binaryPath().string() + " install\n"));
    // The tool manager's own error output has to be part of the text. It writes the tool as
    // node@path, where the list has a blank.
    EXPECT_THAT(describe(failure), HasSubstr("node@path:/nonexistent"));
  });
}

TEST_F(ToolchainTest, RunStopsABuildThatOutlivesItsLimit) {
  placeMise();
  const fs::path dir = releaseDir();
  withToolchain([&](Toolchain& toolchain, CaptureConsole&, ReleaseMirror&) -> asio::awaitable<void> {
    ProjectScript build;
    build.cwd = dir;
    build.logFile = dir / "build.log";
    build.project = projectWithTools("");
    build.script = "echo building; sleep 30";
    // The limit of 1 second is far below the 30 seconds of sleep. The bound of 10 seconds checked
    // below leaves room for a slow machine, yet cannot be met by waiting for the script to finish.
    build.timeout = 1;
    const auto started = std::chrono::steady_clock::now();
    const std::exception_ptr failure = co_await failureOf(toolchain.run(build));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // The command line as the error shows it: the binary's path stands in quotes, as it holds a
    // blank, and the script follows "x --" unquoted.
    const std::string line = "'" + toolchain.binaryPath().string() + "' x -- echo building; sleep 30";
    EXPECT_THAT(describe(failure), StartsWith(line + " failed to complete within 1s\n"));
    EXPECT_THAT(describe(failure), HasSubstr("[cause]: Command was canceled: " + line));
    // What the script wrote before it was stopped stays in the log.
    EXPECT_EQ(readFile(build.logFile), "building\n");
  });
}

}  // namespace
}  // namespace cairnfield::mise
