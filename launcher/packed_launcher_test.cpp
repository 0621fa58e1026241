// End-to-end tests: launchers packed by the real cairnfield-pack around real runtimes (/bin/sh, and the
// machine's Node.js), run as separate processes.
#include "launcher/run_sequence.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "launcher/payload_trailer.hpp"
#include "launcher/sha256.hpp"
#include "tests/support/launcher_test_support.hpp"
#include "tests/support/node_runtime.hpp"
#include "tests/support/temp_dir.hpp"

namespace cairnfield::launcher {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using Environment = std::map<std::string, std::optional<std::string>>;

// Prints its own path ($0), then each argument in angle brackets; ends with $EXIT_CODE.
constexpr const char* kEchoScript = R"(printf '%s\n' "$0"
for a in "$@"; do printf '<%s>\n' "$a"; done
exit "${EXIT_CODE:-0}"
)";

// Each test packs and runs its launchers in a TempDir of its own. Bundles and launchers lie
// directly in work_, while the launched process gets work_/tmp as TMPDIR, so a listing of that one
// directory shows whether an unpack directory was left behind.
class PackedLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(tmp()); }

  fs::path tmp() const { return work_ / "tmp"; }

  // Packs /bin/sh with `script` as the bundle and `extra` pack options; returns the launcher's path.
  std::string packShell(const std::string& script, const std::vector<std::string>& extra = {},
                        const std::string& runtime = "/bin/sh") {
    // The counter goes up here and is reused on the next line, so the first call makes bundle-1.sh
    // and launcher-1, and a test can keep several launchers side by side.
    const fs::path bundle = work_ / ("bundle-" + std::to_string(++packed_) + ".sh");
    const fs::path launcher = work_ / ("launcher-" + std::to_string(packed_));
    testing::writeFile(bundle, script);
    std::vector<std::string> arguments{"--runtime",     runtime,    "--bundle",
                                       bundle.string(), "--output", launcher.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    testing::pack(arguments);
    return launcher.string();
  }

  // Runs a launcher with TMPDIR pointing at this test's own temporary directory.
  ProcessResult run(const std::string& launcher, const std::vector<std::string>& arguments = {},
                    Environment environment = {}) {
    std::vector<std::string> command{launcher};
    command.insert(command.end(), arguments.begin(), arguments.end());
    environment.emplace("TMPDIR", tmp().string());
    return testing::runProcess(command, environment);
  }

  // The launcher ended with status 1 and exactly `message` on one line, having removed its directory.
  void expectFailure(const ProcessResult& result, const std::string& message) {
    // Status 1 is what run() returns for a failure of the launcher itself. A child could also exit
    // with 1, so the exact stderr text is needed to tell the two apart.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, message + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(testing::entriesOf(tmp()).empty()) << "unpack directory left behind";
  }

  // Like expectFailure, with the unpack directory in the message written as "<unpack>".
  void expectFailureMasked(const ProcessResult& result, const std::string& message) {
    expectFailure({result.exitCode, result.termSignal, result.out, masked(result.err)}, message);
  }

  std::string masked(const std::string& text) const { return testing::maskUnpackDirectory(text, tmp().string()); }

  cairnfield::testing::TempDir work_;
  int packed_ = 0;
};

std::string digestOfFile(const fs::path& path) { return sha256Hex(testing::readFile(path)); }

// Flips one byte in the middle of a payload's gzip stream inside a packed launcher.
void flipPayloadByte(const std::string& launcher, PayloadLocation PayloadTable::*which) {
  auto image = testing::readFile(launcher);
  const auto table = decodePayloadTrailer(std::span(image).subspan(image.size() - kPayloadTrailerSize), image.size());
  const PayloadLocation& location = table.*which;
  // For a payload at offset 1000 with length 400 this is byte 1200. Lengths and trailer stay as
  // they were, so the table still decodes and the damage comes to light only when the stream is
  // unpacked.
  image[location.offset + location.length / 2] ^= 0x01;
  testing::writeFile(launcher, std::string(image.begin(), image.end()), fs::perms(0755));
}

// The child gets the runtime, the bundle path and then the user's arguments, so the shell sees the
// bundle as $0. The second list holds text that a pass through a shell command line would split,
// expand or drop.
TEST_F(PackedLauncherTest, PassesEveryArgumentUnchangedAfterTheBundlePath) {
  const std::string launcher = packShell(kEchoScript);
  const std::vector<std::vector<std::string>> argumentLists = {
      {},
      {"a b", "say \"hi\"", "it's", "--flag", "-", "--", "-x=1", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "",
       "tab\tand\nnewline", "$HOME", "*"},
  };
  for (const auto& arguments : argumentLists) {
    const ProcessResult result = run(launcher, arguments);
    std::string expectedArguments;
    // An empty argument becomes the line "<>", so a dropped one shows up as a missing line.
    for (const auto& argument : arguments) expectedArguments += "<" + argument + ">\n";
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(masked(result.out), "<unpack>/bundle.js\n" + expectedArguments);
    EXPECT_TRUE(testing::entriesOf(tmp()).empty());
  }
}

TEST_F(PackedLauncherTest, ReturnsTheChildsExitStatus) {
  const std::string launcher = packShell(kEchoScript);
  for (int code : {0, 1, 2, 255}) {
    const ProcessResult result = run(launcher, {}, {{"EXIT_CODE", std::to_string(code)}});
    EXPECT_EQ(result.exitCode, code);
    EXPECT_EQ(result.err, "");
  }
  // A child ended by a signal has no exit code: the launcher's status is -1, which the system reports as 255.
  const ProcessResult killed = run(packShell("kill -KILL $$\n"));
  EXPECT_EQ(killed.exitCode, 255);
  // No terminating signal here means that the launcher itself exited normally and did not die of a
  // signal in turn.
  EXPECT_EQ(killed.termSignal, 0);
  EXPECT_EQ(killed.err, "");
  EXPECT_TRUE(testing::entriesOf(tmp()).empty());
}

TEST_F(PackedLauncherTest, RelaysInterruptAndTerminateToTheChildAndStays) {
  // The shell runs a trap only after its foreground command has ended, so the short sleep in the
  // loop keeps the reply to a signal within about 0.05 seconds.
  const std::string launcher = packShell(R"(trap 'echo got INT; exit 42' INT
trap 'echo got TERM; exit 43' TERM
echo ready
while :; do sleep 0.05; done
)");
  for (auto [signal, reply, status] : {std::tuple{SIGINT, "got INT", 42}, std::tuple{SIGTERM, "got TERM", 43}}) {
    testing::ChildProcess child({launcher}, {{"TMPDIR", tmp().string()}});
    // "ready" is printed after both traps are set. A signal sent sooner could end the shell by its
    // default action, and the expected reply would never come.
    ASSERT_TRUE(child.waitForOutput("ready\n"));
    // The signal goes to the launcher's process alone, so the child's trap can fire only if the
    // launcher passes it on.
    ASSERT_EQ(::kill(child.pid(), signal), 0);
    const ProcessResult result = child.finish();
    EXPECT_EQ(result.termSignal, 0) << "the launcher was ended by the signal";
    EXPECT_EQ(result.exitCode, status);
    EXPECT_EQ(result.out, std::string("ready\n") + reply + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(testing::entriesOf(tmp()).empty());
  }
}

TEST_F(PackedLauncherTest, UnpacksIntoAnOwnerOnlyDirectoryWithTheGivenModes) {
  // The script looks at the directory from inside the child, because the launcher removes it when
  // the child has ended. 700 and 600 are the modes that runChild gives to gunzipToFile for the
  // runtime and the bundle; lib is there although no libraries were packed.
  const std::string launcher = packShell(R"(d=$(dirname "$0")
cd "$d" && stat -c '%a %n' . node.exe bundle.js lib
)");
  const ProcessResult result = run(launcher);
  EXPECT_EQ(result.out, "700 .\n700 node.exe\n600 bundle.js\n700 lib\n") << result.err;
}

TEST_F(PackedLauncherTest, SetsTheLibraryPathOnlyWhenTheArchiveHeldFiles) {
  const fs::path libs = work_ / "libs";
  fs::create_directory(libs);
  testing::writeFile(libs / "libdemo.so", "not really a library");
  // ${LD_LIBRARY_PATH-<unset>} without a colon substitutes its text only for an unset variable, so
  // an empty one prints an empty line and the two cases stay apart. The -f test is needed since
  // the pattern stays a literal "*" when lib is empty.
  const std::string script = R"(d=$(dirname "$0")
printf '%s\n' "${LD_LIBRARY_PATH-<unset>}"
ls -A "$d/lib"
for f in "$d/lib"/*; do if [ -f "$f" ]; then cat "$f"; fi; done
)";
  const std::string withoutLibs = packShell(script);
  const std::string withLibs = packShell(script, {"--libs", libs.string()});
  struct Case {
    const char* what;
    const std::string& launcher;
    std::optional<std::string> inherited;
    std::string expectedPath;  // <unpack> stands for the unpack directory
  };
  // With libraries, the unpacked lib directory comes first and an inherited value follows after a
  // colon. An inherited empty value adds no colon, since the dynamic linker reads an empty entry
  // as the current directory.
  const std::vector<Case> cases = {
      {"empty archive, unset", withoutLibs, std::nullopt, "<unset>"},
      {"empty archive, empty", withoutLibs, "", ""},
      {"empty archive, set", withoutLibs, "/opt/x", "/opt/x"},
      {"one library, unset", withLibs, std::nullopt, "<unpack>/lib"},
      {"one library, empty", withLibs, "", "<unpack>/lib"},
      {"one library, set", withLibs, "/opt/x:/opt/y", "<unpack>/lib:/opt/x:/opt/y"},
  };
  for (const Case& c : cases) {
    const ProcessResult result = run(c.launcher, {}, {{"LD_LIBRARY_PATH", c.inherited}});
    ASSERT_EQ(result.exitCode, 0) << c.what << ": " << result.err;
    // Copying a Case into the vector keeps its reference bound to the same string, so comparing
    // addresses tells whether this case has libraries.
    const bool hasLib = &c.launcher == &withLibs;
    EXPECT_EQ(masked(result.out), c.expectedPath + "\n" + (hasLib ? "libdemo.so\nnot really a library" : "")) << c.what;
    EXPECT_TRUE(testing::entriesOf(tmp()).empty());
  }
}

TEST_F(PackedLauncherTest, WritesOnlyTheRegularFilesOfALibraryArchive) {
  const fs::path source = work_ / "source";
  fs::create_directories(source / "plugins");
  testing::writeFile(source / "libdemo.so.1", "demo");
  fs::create_symlink("libdemo.so.1", source / "libdemo.so");
  const fs::path tar = work_ / "libs.tar";
  ASSERT_EQ(testing::runProcess(
                {"/bin/tar", "-C", source.string(), "-cf", tar.string(), "plugins", "libdemo.so", "libdemo.so.1"})
                .exitCode,
            0);
  // The archive holds an empty directory, a symbolic link and a regular file; the listing printed
  // by the child names the regular file alone.
  const ProcessResult result = run(packShell("ls -A \"$(dirname \"$0\")/lib\"\n", {"--libs-tar", tar.string()}));
  EXPECT_EQ(result.out, "libdemo.so.1\n") << result.err;

  fs::create_directory(source / "sub");
  testing::writeFile(source / "sub" / "lib.so", "nested");
  ASSERT_EQ(testing::runProcess({"/bin/tar", "-C", source.string(), "-cf", tar.string(), "libdemo.so.1", "sub/lib.so"})
                .exitCode,
            0);
  const fs::path marker = work_ / "ran";
  expectFailure(
      run(packShell("touch '" + marker.string() + "'\n", {"--libs-tar", tar.string()})),
      R"(failed to write the bundled runtime libraries: unexpected path "sub/lib.so" in the runtime library archive)");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(PackedLauncherTest, RefusesAnyPayloadThatFailsItsIntegrityCheck) {
  const fs::path marker = work_ / "ran";
  const std::string script = "touch '" + marker.string() + "'\n";
  const std::string runtimeDigest = digestOfFile("/bin/sh");
  const std::string bundleDigest = sha256Hex(testing::bytesOf(script));
  // A tar archive ends with two blocks of 512 zero bytes, so 1024 zeros are an archive without
  // entries, which is the payload expected when no libraries are packed.
  const std::string libsDigest = sha256Hex(std::vector<std::uint8_t>(1024, 0));
  const std::string wrong(64, 'a');
  // The same hash in capitals: digests are compared as text, so it is refused like a wrong one.
  std::string upperCase = runtimeDigest;
  for (char& c : upperCase) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const std::string runtimeMessage =
      "security warning: the embedded node runtime failed its integrity check (expected ";
  const std::string bundleMessage =
      "security warning: the embedded application bundle failed its integrity check (expected ";
  // This message has an extra prefix because the library digest is checked within
  // extractRuntimeLibs, whose exceptions runChild wraps with context. The other two digests are
  // checked outside the try blocks, so their messages stand alone.
  const std::string libsMessage =
      "failed to write the bundled runtime libraries: security warning: the embedded runtime libraries failed their "
      "integrity check (expected ";
  const std::string refusal = "); refusing to execute";

  // A wrong runtime digest stops the run before the bundle is unpacked: its damaged stream is never read.
  std::string launcher = packShell(script, {"--runtime-digest", wrong});
  flipPayloadByte(launcher, &PayloadTable::bundle);
  expectFailure(run(launcher), runtimeMessage + wrong + ", got " + runtimeDigest + refusal);
  expectFailure(run(packShell(script, {"--runtime-digest", upperCase})),
                runtimeMessage + upperCase + ", got " + runtimeDigest + refusal);
  expectFailure(run(packShell(script, {"--bundle-digest", wrong})),
                bundleMessage + wrong + ", got " + bundleDigest + refusal);
  expectFailure(run(packShell(script, {"--libs-digest", wrong})),
                libsMessage + wrong + ", got " + libsDigest + refusal);

  // Here the digests are right and the stream is damaged, so gunzipToFile throws before there is a
  // digest to compare.
  launcher = packShell(script);
  flipPayloadByte(launcher, &PayloadTable::runtime);
  ProcessResult damaged = run(launcher);
  EXPECT_TRUE(damaged.err.starts_with("failed to write node runtime: gzip: ")) << damaged.err;
  // The wording after "gzip: " is left open. Taking the expected message from the first line of
  // the output itself still makes expectFailure prove that there is exactly one line, along with
  // the status, the empty stdout and the clean-up.
  expectFailure(damaged, damaged.err.substr(0, damaged.err.find('\n')));
  launcher = packShell(script);
  flipPayloadByte(launcher, &PayloadTable::bundle);
  damaged = run(launcher);
  EXPECT_TRUE(damaged.err.starts_with("failed to write javascript bundle: gzip: ")) << damaged.err;
  expectFailure(damaged, damaged.err.substr(0, damaged.err.find('\n')));
  EXPECT_FALSE(fs::exists(marker)) << "a damaged launcher ran its child";
}

TEST_F(PackedLauncherTest, TheUnpackDirectoryIsGoneWhenTheMessageAppears) {
  const std::string launcher = packShell("exit 0\n", {"--runtime-digest", std::string(64, 'b')});
  testing::ChildProcess child({launcher}, {{"TMPDIR", tmp().string()}});
  // The launcher may still be running when its line arrives. Listing the directory before finish()
  // thus tests the order: the unwinding of runChild removes it, and main writes the message after
  // run() has returned.
  const std::string line = child.waitForErrorLine();
  EXPECT_TRUE(line.starts_with("security warning: the embedded node runtime")) << line;
  EXPECT_TRUE(testing::entriesOf(tmp()).empty());
  EXPECT_EQ(child.finish().exitCode, 1);
}

TEST_F(PackedLauncherTest, ExplainsARuntimeWhoseLoaderIsMissing) {
  const fs::path musl = work_ / "musl-runtime";
  // The copy names a loader that the host must not have. The kernel then refuses the start with
  // "No such file or directory" although node.exe exists, which is the confusion the long message
  // clears up.
  testing::copyWithInterpreter("/bin/true", musl, "/lib/ld-musl-x86_64.so.1");
  expectFailureMasked(
      run(packShell("exit 0\n", {}, musl.string())),
      "failed to start node: the embedded node runtime requires the ELF interpreter \"/lib/ld-musl-x86_64.so.1\", "
      "which does not exist on this system -- this binary carries a musl build of node, but this host does not "
      "provide that loader (it looks like a glibc system, e.g. Debian or Ubuntu). The runtime itself was extracted "
      "fine (<unpack>/node.exe); it is the loader that is missing. Rebuild this application with a target matching "
      "the host's C library");

  // A missing script interpreter gives the same system error, but the file is not ELF, so the
  // expected text is the plain one without the loader explanation.
  const fs::path script = work_ / "script-runtime";
  testing::writeFile(script, "#!/nonexistent/interpreter\n", fs::perms(0755));
  expectFailureMasked(run(packShell("exit 0\n", {}, script.string())),
                      "failed to start node: fork/exec <unpack>/node.exe: No such file or directory");
}

TEST_F(PackedLauncherTest, NeverFollowsLinksPlantedInItsDirectory) {
  const fs::path outside = work_ / "outside";
  fs::create_directory(outside);
  testing::writeFile(outside / "keep", "keep");
  // The child leaves links beside the unpacked files, inside a new subdirectory of lib, and to a
  // single file. Clean-up must delete the links themselves; if it followed one, "keep" could be
  // lost.
  const std::string launcher = packShell(R"(d=$(dirname "$0")
ln -s "$OUTSIDE" "$d/planted"
mkdir "$d/lib/sub" && ln -s "$OUTSIDE" "$d/lib/sub/link" && ln -s "$OUTSIDE/keep" "$d/lib/keep"
)");
  const ProcessResult result = run(launcher, {}, {{"OUTSIDE", outside.string()}});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(testing::entriesOf(tmp()).empty());
  EXPECT_EQ(testing::entriesOf(outside), std::vector<std::string>{"keep"});
  EXPECT_EQ(testing::readFile(outside / "keep"), testing::bytesOf("keep"));
}

TEST_F(PackedLauncherTest, KeepsTheChildsStatusWhenStartedWithChildSignalsIgnored) {
  // bash replaces itself with the launcher, given as $0, which thus starts with SIGCHLD ignored.
  // The 7 arrives because run() restores the default disposition before it starts the child.
  const std::string launcher = packShell(kEchoScript);
  // bash ignores SIGCHLD as told and hands that on through exec (dash does not).
  const ProcessResult result = testing::runProcess({"/bin/bash", "-c", "trap '' CHLD; exec \"$0\"", launcher},
                                                   {{"TMPDIR", tmp().string()}, {"EXIT_CODE", "7"}});
  EXPECT_EQ(result.exitCode, 7) << result.err;
  EXPECT_EQ(result.err, "");
}

TEST_F(PackedLauncherTest, TheBareStubCarriesNoPayloads) {
  // The stub ends without the marker, so decoding its trailer fails before an unpack directory is
  // made.
  expectFailure(run(CAIRNFIELD_LAUNCHER_STUB),
                "failed to read the embedded payloads: no payload table at the end of the executable");
}

// The machine's Node.js as the runtime, with an ES-module bundle that relies on the prelude's globals.
class NodeLauncherTest : public ::testing::Test {
 protected:
  static constexpr const char* kNode = "/usr/bin/node";

  static void SetUpTestSuite() {
    // When Node.js cannot be used, work_ stays null; SetUp makes the same check and skips before
    // it would dereference it.
    if (cairnfield::testing::whyNodeCannotRunModuleBundles(kNode)) return;
    work_ = new cairnfield::testing::TempDir();
    // ES modules have no require, __filename or __dirname of their own, so this script works only
    // if the prelude defines them. slice(2) drops the paths of the runtime and the bundle.
    testing::writeFile(*work_ / "app.mjs", R"(import { basename } from "node:path";
const os = require("node:os");
const flags = (name) => {
  const d = Object.getOwnPropertyDescriptor(globalThis, name);
  return [d.configurable, d.writable, d.enumerable].join(",");
};
console.log(`filename=${__filename}`);
console.log(`dirname=${__dirname}`);
console.log(`base=${basename(__filename)} exec=${basename(process.execPath)} os=${typeof os.cpus}`);
console.log(`flags=${flags("require")} ${flags("__filename")} ${flags("__dirname")}`);
for (const argument of process.argv.slice(2)) console.log(`<${argument}>`);
process.exitCode = Number(process.env.EXIT_CODE ?? 0);
)");
    testing::pack({"--runtime", kNode, "--bundle", (*work_ / "app.mjs").string(), "--js-prelude", "--output",
                   (*work_ / "node-launcher").string()});
  }
  static void TearDownTestSuite() {
    delete work_;
    work_ = nullptr;
  }

  void SetUp() override {
    if (const auto reason = cairnfield::testing::whyNodeCannotRunModuleBundles(kNode)) GTEST_SKIP() << *reason;
    ASSERT_TRUE(fs::exists(*work_ / "node-launcher")) << "packing Node.js failed";
    fs::create_directory(tmp_.path() / "t");
  }

  static cairnfield::testing::TempDir* work_;
  cairnfield::testing::TempDir tmp_;
};

cairnfield::testing::TempDir* NodeLauncherTest::work_ = nullptr;

TEST_F(NodeLauncherTest, RunsAnEsModuleBundleWithRequireFilenameAndDirname) {
  const fs::path tmp = tmp_.path() / "t";
  // "--inspect-me-not" looks like an option for Node.js but follows the bundle path, so it reaches
  // the script as an argument.
  const ProcessResult result =
      testing::runProcess({(*work_ / "node-launcher").string(), "a b", "--inspect-me-not", "\xc3\xa9"},
                          {{"TMPDIR", tmp.string()}, {"EXIT_CODE", "3"}});
  EXPECT_EQ(result.exitCode, 3) << result.err;
  // The bundle was packed from app.mjs yet runs as bundle.js, since runChild unpacks under fixed
  // names.
  EXPECT_EQ(testing::maskUnpackDirectory(result.out, tmp.string()),
            "filename=<unpack>/bundle.js\n"
            "dirname=<unpack>\n"
            "base=bundle.js exec=node.exe os=function\n"
            "flags=true,true,false true,true,false true,true,false\n"
            "<a b>\n<--inspect-me-not>\n<\xc3\xa9>\n")
      << result.err;
  EXPECT_TRUE(testing::entriesOf(tmp).empty());
}

}  // namespace
}  // namespace cairnfield::launcher
