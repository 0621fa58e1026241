/*
 * Drives the installer end to end against local HTTP servers and checks the returned path, the
 * file modes, the directory contents and the exact console lines. Most cases build a small archive
 * in memory, publish it together with a matching checksum list through Rig, and then await
 * installBinary. Tests that need a special reply register the same route again after publishing,
 * and the later reply takes effect. Failure cases also look at what must not be there: a binary,
 * other unpacked files or anything outside the install directory.
 */
#include "agent/host/installer/installer.hpp"

#include "agent/exec/command_runner.hpp"
#include "tests/support/capture_console.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/release_mirror.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_archives.hpp"
#include "tests/support/test_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/sha.h>
#include <sys/stat.h>

#include <cstdlib>

namespace cairnfield::installer {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using cairnfield::testing::CaptureConsole;
using cairnfield::testing::Framing;
using cairnfield::testing::HttpTestServer;
using cairnfield::testing::modeOf;
using cairnfield::testing::ReleaseFiles;
using cairnfield::testing::ReleaseMirror;
using cairnfield::testing::Reply;
using cairnfield::testing::runLoop;
using cairnfield::testing::TempDir;
using cairnfield::testing::TestEntry;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// The debug level is needed for the "already exists" line, which two tests compare word for word.
log::ConsoleStyle verbose() {
  log::ConsoleStyle style = CaptureConsole::plainStyle();
  style.level = log::kVerboseLevel;
  return style;
}

// Writes the high half of each byte first and in lower case, so 0xAB becomes "ab". The case
// matters: one failure case publishes the same digest in upper case and expects a mismatch.
std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (unsigned char byte : digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  return hex;
}

// A final newline adds no empty line: for "a\nb\n" the start moves from 0 to 2 to 4, which is the
// size, and the result is "a" and "b". Empty lines in between are kept.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The names in a directory, sorted.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The tool archive that most cases install: bin/tool (stored without execute bits) and a share
// directory.
std::string toolArchive(std::string padding = "") {
  // The tool is stored as 0644, so finding it as 0755 later proves that the installer set the
  // mode. The padding only lengthens the readme and with it the archive.
  return cairnfield::testing::gzipped(cairnfield::testing::tarArchive({
      {"bin/tool", "#!/bin/sh\necho tool\n", 0644},
      {"share/tool/readme", "read me" + padding},
  }));
}

// One installer with its console, a server for the release files and a temporary install
// directory, all on the test's loop.
struct Rig {
  explicit Rig(asio::io_context& loop)
      : console(loop, verbose()),
        installer(loop.get_executor(), console.logger("cairnfield")),
        server(loop.get_executor()) {}

  // The addresses here must match the routes that publish registers, and the binary lies below the
  // install directory, so it is expected to come out of the archive.
  InstallRequest request(std::string asset = "tool.tar.gz") const {
    InstallRequest request;
    request.archiveUrl = server.url("/releases/v1.0/" + asset);
    request.asset = asset;
    request.binaryPath = installDir() / "bin/tool";
    request.checksumAlgo = "sha256";
    request.checksumUrl = server.url("/releases/v1.0/SHASUMS256.txt");
    request.installDir = installDir();
    request.label = "tool 1.0";
    return request;
  }

  // Two levels below the temporary directory and not created by the rig: the installer has to make
  // it, and "state" leaves room beside it for files that an install must not touch.
  fs::path installDir() const { return dir / "state" / "tool"; }

  // Serves `archive` as the asset and a checksum list naming it with its digest.
  void publish(const std::string& archive, std::string asset = "tool.tar.gz") {
    Reply reply;
    reply.body = archive;
    server.route("GET", "/releases/v1.0/" + asset, reply);
    // The asset is not the first entry and carries a "./" prefix, so each successful install also
    // shows that the list is searched by name and that the prefix is tolerated.
    server.route("GET", "/releases/v1.0/SHASUMS256.txt",
                 Reply::text("0000  ./other.tar.gz\n" + sha256Hex(archive) + "  ./" + asset + "\n"));
  }

  std::size_t requestsFor(const std::string& path) const {
    return std::count_if(server.requests().begin(), server.requests().end(),
                         [&](const auto& request) { return request.path() == path; });
  }

  // The order of these members matters: they are built from top to bottom, and the installer's
  // logger comes from the console. The directory is destroyed last, after everything that may
  // still use files in it.
  TempDir dir;
  CaptureConsole console;
  Installer installer;
  HttpTestServer server;
};

// Runs `test(rig)` on a fresh loop.
template <class Test>
void withSetup(Test test, std::chrono::seconds limit = std::chrono::seconds(60)) {
  runLoop(
      [&](asio::io_context& loop) -> asio::awaitable<void> {
        // Lives in the coroutine's frame, so the server and the installer exist while the loop
        // runs and are gone once the test's coroutine returns.
        Rig rig(loop);
        co_await test(rig);
      },
      limit);
}

using cairnfield::testing::failureOf;
using cairnfield::testing::messageOf;

TEST(Installer, InstallsCaddyFromTheReleaseMirrorWithProgressLines) {
  const std::string version = ReleaseFiles::caddyVersion();
  const std::string asset = ReleaseFiles::caddyAsset();
  InstallRequest request;
  // Filled inside the coroutine and examined after the loop has ended. ASSERT_EQ leaves its
  // function with a plain return, which a coroutine may not contain, so the check on the number of
  // lines has to stand out here.
  std::string out;
  withSetup([&](Rig& rig) -> asio::awaitable<void> {
    ReleaseMirror mirror(co_await asio::this_coro::executor);
    request.archiveUrl = mirror.caddyReleaseBase() + "/v" + version + "/" + asset;
    request.asset = asset;
    request.binaryPath = rig.installDir() / "caddy";
    request.checksumAlgo = "sha512";
    request.checksumUrl = mirror.caddyReleaseBase() + "/v" + version + "/" + ReleaseFiles::caddyChecksums();
    request.installDir = rig.installDir();
    request.label = "caddy " + version;

    const fs::path installed = co_await rig.installer.installBinary(request);

    EXPECT_EQ(installed, request.binaryPath);
    EXPECT_EQ(modeOf(installed), 0755u);
    // The archive is gone and nothing of the unpacking is left beside the binary.
    EXPECT_THAT(namesIn(rig.installDir()), ElementsAre("caddy"));
    std::vector<std::string> arguments{"version"};
    // Running the installed program shows that the unpacked file is whole and executable, beyond
    // what its mode says.
    const exec::RunResult ran = co_await exec::run(installed.string(), std::move(arguments), exec::RunOptions());
    EXPECT_EQ(ran.exitCode, 0);
    EXPECT_EQ(rig.console.err(), "");
    out = rig.console.out();
  });

  const std::string size = std::to_string(fs::file_size(ReleaseFiles::caddyFile(asset)));
  const auto lines = linesOf(out);
  // One line for the address, four for progress, then verifying, extracting and success. The
  // indexes used below rely on this count, so a different number ends the test here.
  ASSERT_EQ(lines.size(), 8u) << out;
  EXPECT_EQ(lines[0], "[info] [cairnfield] downloading " + request.archiveUrl);
  std::string escaped;
  // The asset name goes into a regular expression, where a bare dot would match any character.
  for (char c : asset) escaped += c == '.' ? std::string("\\.") : std::string(1, c);
  const std::string prefix = "[info] [cairnfield] downloading " + asset + ": ";
  for (std::size_t quarter = 1; quarter <= 4; ++quarter) {
    const std::string& line = lines[quarter];
    EXPECT_THAT(line, MatchesRegex("\\[info\\] \\[cairnfield\\] downloading " + escaped + ": [0-9]+% \\([0-9]+ / " +
                                   size + " bytes\\)"));
    // atoi stops at the percent sign, so "51% (" yields 51. A line without the expected prefix
    // yields -1 and fails the range check.
    const int percent = line.starts_with(prefix) ? std::atoi(line.c_str() + prefix.size()) : -1;
    // Each line must fall into its own quarter: the second lies between 50 and 74. The range for
    // the fourth is 100 to 124, and the full comparison after the loop narrows it to exactly 100.
    EXPECT_GE(percent, 25 * static_cast<int>(quarter)) << line;
    EXPECT_LT(percent, 25 * static_cast<int>(quarter) + 25) << line;
  }
  EXPECT_EQ(lines[4], "[info] [cairnfield] downloading " + asset + ": 100% (" + size + " / " + size + " bytes)");
  EXPECT_EQ(lines[5], "[info] [cairnfield] verifying " + asset + " checksum");
  EXPECT_EQ(lines[6], "[info] [cairnfield] extracting " + asset);
  EXPECT_EQ(lines[7], "[success] [cairnfield] caddy " + version + " installed at " + request.binaryPath.string());
}

TEST(Installer, FindsAPresentBinaryWithoutTouchingTheNetwork) {
  withSetup([](Rig& rig) -> asio::awaitable<void> {
    const InstallRequest request = rig.request();
    fs::create_directories(request.binaryPath.parent_path());
    // The content is deliberately not a real tool: presence alone decides, and the file must come
    // through unchanged.
    cairnfield::testing::writeFile(request.binaryPath, "another version");

    EXPECT_EQ(co_await rig.installer.installBinary(request), request.binaryPath);

    EXPECT_THAT(rig.server.requests(), IsEmpty());
    EXPECT_EQ(rig.console.out(),
              "[debug] [cairnfield] tool 1.0 already exists at " + request.binaryPath.string() + "\n");
    EXPECT_EQ(cairnfield::testing::readFile(request.binaryPath), "another version");
  });
}

// The parameters are copied into the coroutine's frame, so it can run detached. The installer and
// the result must outlive it. The result is set only on success; with a detached start a failure
// is dropped and leaves it empty.
asio::awaitable<void> installInto(Installer* installer, InstallRequest request, std::optional<fs::path>* result) {
  *result = co_await installer->installBinary(std::move(request));
}

TEST(Installer, RunsConcurrentInstallsOfOneBinaryOneAfterTheOther) {
  withSetup([](Rig& rig) -> asio::awaitable<void> {
    rig.publish(toolArchive());
    const InstallRequest request = rig.request();
    std::optional<fs::path> first;
    std::optional<fs::path> second;
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, installInto(&rig.installer, request, &first), asio::detached);
    asio::co_spawn(executor, installInto(&rig.installer, request, &second), asio::detached);
    asio::steady_timer poll(executor);
    // Waits until both installs have delivered a path, for at most 1000 rounds of 5 ms, so a
    // failed install ends in the comparisons below instead of hanging the test.
    for (int i = 0; i < 1000 && !(first && second); ++i) {
      poll.expires_after(std::chrono::milliseconds(5));
      co_await poll.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(first, request.binaryPath);
    EXPECT_EQ(second, request.binaryPath);
    // Both installs start before the binary exists; a single request for the archive means that
    // the second looked for the binary only after the first was done.
    EXPECT_EQ(rig.requestsFor("/releases/v1.0/tool.tar.gz"), 1u);
    EXPECT_THAT(rig.console.out(), HasSubstr("[success] [cairnfield] tool 1.0 installed at "));
    // The debug line must be the last one, after the first install's success line, which fixes the
    // order of the two and not just their results.
    EXPECT_THAT(rig.console.out(), ::testing::EndsWith("[debug] [cairnfield] tool 1.0 already exists at " +
                                                       request.binaryPath.string() + "\n"));
  });
}

TEST(Installer, WritesProgressLinesOnlyForTheQuartersThatChunksReach) {
  withSetup([](Rig& rig) -> asio::awaitable<void> {
    // An archive whose size is a multiple of 5, so that 60 % of it is a whole number of bytes.
    std::string archive = toolArchive();
    // Each round adds one more "x" to the readme and packs again, until the compressed size
    // divides by 5. The size has to be measured each time because compression makes it hard to
    // predict.
    for (std::string padding; archive.size() % 5 != 0;) archive = toolArchive(padding += "x");
    rig.publish(archive);
    Reply paused;
    paused.body = archive;
    // With 200 bytes this is 120, exactly 60 %. The pause after it lets that part arrive on its
    // own, so the first line reads 60 % and the 25 % mark gets no line.
    paused.pauseAfter = archive.size() * 60 / 100;
    paused.pauseFor = std::chrono::milliseconds(100);
    rig.server.route("GET", "/releases/v1.0/tool.tar.gz", paused);

    co_await rig.installer.installBinary(rig.request());

    const std::string total = std::to_string(archive.size());
    const std::string part = std::to_string(archive.size() * 60 / 100);
    std::vector<std::string> progress;
    for (const std::string& line : linesOf(rig.console.out())) {
      if (line.find("downloading tool.tar.gz:") != std::string::npos) progress.push_back(line);
    }
    EXPECT_THAT(progress,
                ElementsAre("[info] [cairnfield] downloading tool.tar.gz: 60% (" + part + " / " + total + " bytes)",
                            "[info] [cairnfield] downloading tool.tar.gz: 100% (" + total + " / " + total + " bytes)"));
  });
}

TEST(Installer, WritesNoProgressLinesWithoutAContentLength) {
  withSetup([](Rig& rig) -> asio::awaitable<void> {
    const std::string archive = toolArchive();
    rig.publish(archive);
    Reply chunked;
    chunked.body = archive;
    chunked.framing = Framing::chunked;
    // Replaces only the archive's reply. The checksum list from publish still holds, as the body
    // is the same and just its framing differs.
    rig.server.route("GET", "/releases/v1.0/tool.tar.gz", chunked);

    const fs::path installed = co_await rig.installer.installBinary(rig.request());

    EXPECT_EQ(modeOf(installed), 0755u);
    EXPECT_THAT(rig.console.out(), ::testing::Not(HasSubstr("downloading tool.tar.gz:")));
    EXPECT_THAT(rig.console.out(), HasSubstr("[success] [cairnfield] tool 1.0 installed at "));
  });
}

TEST(Installer, FailsWithoutLeavingABinaryAndLogsTheFailure) {
  const std::string good = toolArchive();
  std::string upper = sha256Hex(good);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string big(400000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
  // The binary comes first and whole; the archive breaks off in a later entry.
  const std::string whole = cairnfield::testing::gzipped(
      cairnfield::testing::tarArchive({{"bin/tool", "#!/bin/sh\n", 0755}, {"share/big", big}}));
  // Cuts the compressed stream, not the tar inside it. The list is made from the cut bytes, so the
  // checksum matches and the failure comes from the extraction, after the binary's entry may
  // already have been unpacked.
  const std::string truncated = whole.substr(0, whole.size() * 3 / 4);
  const std::string outsideZip =
      cairnfield::testing::zipArchive({{"bin/tool", "#!/bin/sh\n", 0755}, {"../planted", "x"}});
  const std::string withoutBinary =
      cairnfield::testing::gzipped(cairnfield::testing::tarArchive({{"share/readme", "x"}}));

  // An empty archive means that none is served, so the download itself fails and leaves nothing
  // behind. In the other cases the download succeeds and the archive stays. The signature case
  // shows that a listed name must match as a whole: "tool.tar.gz.sig" does not count for
  // "tool.tar.gz".
  const struct {
    std::string name;
    std::string asset;
    std::string archive;
    std::optional<std::string> list;  // the checksum list; the archive's own digest when absent
    std::string message;              // a regular expression
    bool archiveKept;
  } cases[] = {
      {"mismatch", "tool.tar.gz", good, "0123abcd  tool.tar.gz\n",
       "checksum mismatch for tool\\.tar\\.gz: expected 0123abcd but computed " + sha256Hex(good), true},
      {"uppercase digest", "tool.tar.gz", good, upper + "  tool.tar.gz\n",
       "checksum mismatch for tool\\.tar\\.gz: expected " + upper + " but computed " + sha256Hex(good), true},
      {"only a signature listed", "tool.tar.gz", good, sha256Hex(good) + "  tool.tar.gz.sig\n",
       "no checksum found for tool\\.tar\\.gz in http://127\\.0\\.0\\.1:[0-9]+/releases/v1\\.0/SHASUMS256\\.txt", true},
      {"archive missing", "missing.tar.gz", "", std::nullopt,
       "failed to download file from http://127\\.0\\.0\\.1:[0-9]+/releases/v1\\.0/missing\\.tar\\.gz: no route for "
       "GET "
       "/releases/v1\\.0/missing\\.tar\\.gz",
       false},
      {"truncated archive", "tool.tar.gz", truncated, std::nullopt, "cannot extract .*/tool\\.tar\\.gz: .*", true},
      {"zip entry outside", "tool.zip", outsideZip, std::nullopt,
       "cannot extract .*/tool\\.zip: the entry \\.\\./planted lies outside .*", true},
      {"binary missing", "tool.tar.gz", withoutBinary, std::nullopt, ".*No such file or directory.*", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    withSetup([&](Rig& rig) -> asio::awaitable<void> {
      if (!c.archive.empty()) rig.publish(c.archive, c.asset);
      // Must follow publish, which has just registered a list with the correct digest at the same
      // address.
      if (c.list) rig.server.route("GET", "/releases/v1.0/SHASUMS256.txt", Reply::text(*c.list));
      if (c.archive.empty()) rig.server.route("GET", "/releases/v1.0/SHASUMS256.txt", Reply::text("0  x\n"));
      const InstallRequest request = rig.request(c.asset);

      EXPECT_THAT(messageOf(co_await failureOf(rig.installer.installBinary(request))), MatchesRegex(c.message));

      // symlink_status looks at the entry itself, so even a dangling link in the binary's place
      // would count as left behind.
      EXPECT_FALSE(fs::exists(fs::symlink_status(request.binaryPath)));
      EXPECT_FALSE(fs::exists(rig.installDir() / "share"));
      EXPECT_FALSE(fs::exists(rig.dir / "state" / "planted"));
      // The complete listing also catches leftovers of the staging directory, not just the names
      // checked above.
      EXPECT_EQ(namesIn(rig.installDir()),
                c.archiveKept ? std::vector<std::string>{c.asset} : std::vector<std::string>{});
      EXPECT_THAT(rig.console.err(), ::testing::StartsWith("[error] [cairnfield] tool 1.0 install failed"));

      // The next attempt downloads the archive again, over the one left behind.
      rig.publish(good, c.asset);
      // The good archive is a gzipped tar, so the retry is limited to the cases whose asset has
      // that name. Publishing it again has also restored a matching checksum list.
      if (c.asset == "tool.tar.gz") {
        EXPECT_EQ(co_await rig.installer.installBinary(request), request.binaryPath);
        EXPECT_EQ(modeOf(request.binaryPath), 0755u);
      }
    });
  }
}

TEST(Installer, RefusesABinaryThatLinksOutsideItsArchive) {
  using Kind = TestEntry::Kind;
  const struct {
    std::string name;
    std::string linkTarget;  // "" for the victim's absolute path
  } cases[] = {{"absolute link", ""}, {"relative link climbing out", "../../../victim"}};
  // In the relative case the first ".." leads from bin to the root of the unpacked tree, and the
  // other two climb out of it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    withSetup([&](Rig& rig) -> asio::awaitable<void> {
      // A file beside the install directory that the link points at; it must not turn executable.
      const fs::path victim = rig.dir / "state" / "victim";
      fs::create_directories(victim.parent_path());
      cairnfield::testing::writeFile(victim, "#!/bin/sh\necho planted\n");
      // Sets the mode explicitly, so the later check does not depend on the umask of the test run.
      fs::permissions(victim, fs::perms(0644), fs::perm_options::replace);
      const std::string target = c.linkTarget.empty() ? victim.string() : c.linkTarget;
      rig.publish(cairnfield::testing::gzipped(cairnfield::testing::tarArchive({
          {"bin/tool", target, 0777, Kind::symlink},
          {"share/tool/readme", "read me"},
      })));
      const InstallRequest request = rig.request();

      EXPECT_THAT(messageOf(co_await failureOf(rig.installer.installBinary(request))),
                  MatchesRegex(".*the binary links outside its archive.*"));
      // Changing the mode through the link would have made this file 0755, since setting
      // permissions on a path follows symbolic links.
      EXPECT_EQ(modeOf(victim), 0644u);
      EXPECT_EQ(cairnfield::testing::readFile(victim), "#!/bin/sh\necho planted\n");
      EXPECT_FALSE(fs::exists(fs::symlink_status(request.binaryPath)));
      // The ordinary readme must be missing too: the link is refused before anything is moved out
      // of staging.
      EXPECT_FALSE(fs::exists(rig.installDir() / "share"));
    });
  }

  // A link that stays inside the archive is followed, and its target made executable.
  withSetup([&](Rig& rig) -> asio::awaitable<void> {
    rig.publish(cairnfield::testing::gzipped(cairnfield::testing::tarArchive({
        {"libexec/tool-real", "#!/bin/sh\necho tool\n", 0644},
        {"bin/tool", "../libexec/tool-real", 0777, Kind::symlink},
    })));
    const InstallRequest request = rig.request();
    EXPECT_EQ(co_await rig.installer.installBinary(request), request.binaryPath);
    // The link is installed as a link, while the execute bits land on the file it names, which was
    // stored as 0644.
    EXPECT_TRUE(fs::is_symlink(request.binaryPath));
    EXPECT_EQ(modeOf(rig.installDir() / "libexec" / "tool-real"), 0755u);
  });
}

}  // namespace
}  // namespace cairnfield::installer
