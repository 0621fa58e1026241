/*
 * Checks hashFile against known digests, and verifyChecksum against lists served by a local HTTP
 * server. The coroutines run on an event loop, and failures are compared by their message, since
 * that text is what tells a mismatch, an unlisted asset and a refused download apart.
 */
#include "agent/host/installer/checksum.hpp"

#include "tests/support/failure.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_archives.hpp"
#include "tests/support/test_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

namespace cairnfield::installer {
namespace {

namespace asio = boost::asio;
using cairnfield::testing::HttpTestServer;
using cairnfield::testing::Reply;
using cairnfield::testing::runLoop;
using cairnfield::testing::TempDir;
using cairnfield::testing::writeFile;

// The digests of the three bytes "abc", which both tests write to disk.
constexpr const char* kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kAbcSha512 =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
    "454d4423643ce80e2a9ac94fa54ca49f";

using cairnfield::testing::failureOfRun;
using cairnfield::testing::messageOf;

TEST(HashFile, GivesLowercaseHexDigestsOfTheWholeFile) {
  TempDir dir;
  writeFile(dir / "abc", "abc");
  // Three full pieces of 1 MiB and 17 bytes more, so the last read fills only the start of the
  // buffer and the stale rest must not be hashed.
  std::string large(3 * 1024 * 1024 + 17, 'x');
  writeFile(dir / "large", large);
  runLoop([&](asio::io_context&) -> asio::awaitable<void> {
    EXPECT_EQ(co_await hashFile("sha256", dir / "abc"), kAbcSha256);
    EXPECT_EQ(co_await hashFile("sha512", dir / "abc"), kAbcSha512);
    // Read in several pieces.
    EXPECT_EQ(co_await hashFile("sha256", dir / "large"),
              "6f82050b9ee115847382cbdec71f9269e2f842af979d1af5de548c572436c5de");
  });
  EXPECT_THAT(messageOf(failureOfRun([&](asio::io_context&) { return hashFile("md5", dir / "abc"); })),
              ::testing::HasSubstr("unsupported checksum algorithm md5"));
  // The system's own text for the failed open has to reach the message.
  EXPECT_THAT(messageOf(failureOfRun([&](asio::io_context&) { return hashFile("sha256", dir / "missing"); })),
              ::testing::HasSubstr("No such file or directory"));
}

TEST(VerifyChecksum, ComparesTheListedDigestWithTheFileExactly) {
  TempDir dir;
  writeFile(dir / "tool.tar.gz", "abc");
  // Returns the message that the run ends with. Success ends in an exception too: the closing
  // throw is reached only when verifyChecksum returns, so "verified" stands for a match.
  const auto verify = [&](std::string list) {
    return messageOf(failureOfRun([&](asio::io_context& loop) -> asio::awaitable<void> {
      HttpTestServer server(loop.get_executor());
      server.route("GET", "/v1/SHASUMS256.txt", Reply::text(list));
      server.route("GET", "/v1/refused.txt", Reply::text("gone", 410));
      InstallRequest request;
      request.asset = "tool.tar.gz";
      request.checksumAlgo = "sha256";
      // The list text "refused" doubles as a switch that selects the route answering 410.
      request.checksumUrl = server.url(list == "refused" ? "/v1/refused.txt" : "/v1/SHASUMS256.txt");
      co_await verifyChecksum(request, dir / "tool.tar.gz");
      throw std::runtime_error("verified");
    }));
  };
  EXPECT_EQ(verify(std::string(kAbcSha256) + "  ./tool.tar.gz\n"), "verified");
  std::string upper = kAbcSha256;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The same digest in uppercase must fail, and the message shows it as listed.
  EXPECT_EQ(verify(upper + "  tool.tar.gz\n"),
            "checksum mismatch for tool.tar.gz: expected " + upper + " but computed " + kAbcSha256);
  // A longer name that merely begins with the asset's does not count. The pattern accepts any
  // port, as the server's is not fixed here.
  EXPECT_THAT(verify("0123  tool.tar.gz.sig\n"), ::testing::MatchesRegex("no checksum found for tool.tar.gz in "
                                                                         "http://127.0.0.1:[0-9]+/v1/SHASUMS256.txt"));
  // The message ends with the status text "Gone", not with the reply's body "gone".
  EXPECT_THAT(verify("refused"), ::testing::MatchesRegex("failed to download checksums from "
                                                         "http://127.0.0.1:[0-9]+/v1/refused.txt: 410 Gone"));
}

}  // namespace
}  // namespace cairnfield::installer
