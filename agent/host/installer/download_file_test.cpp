/*
 * Checks the progress lines and the streaming download that the installer builds on. The line
 * tests feed byte counts straight into ProgressLines, while the download tests run as coroutines
 * against a local HTTP server and write into a temporary directory. Each download test registers
 * its routes first, then awaits downloadFile and compares the saved bytes, the reported chunks or
 * the text of the exception. Failures are caught inside the coroutine and judged after the
 * handler, so a download that unexpectedly succeeds shows up as an empty message or a missing
 * exception.
 */
#include "agent/host/installer/download_file.hpp"

#include "agent/base/describe_error.hpp"
#include "agent/base/pass_through.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_archives.hpp"
#include "tests/support/test_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace cairnfield::installer {
namespace {

namespace asio = boost::asio;
using cairnfield::testing::Framing;
using cairnfield::testing::HttpTestServer;
using cairnfield::testing::readFile;
using cairnfield::testing::Reply;
using cairnfield::testing::runLoop;
using cairnfield::testing::TempDir;
using cairnfield::testing::writeFile;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// One call of the progress callback; the defaulted comparison lets whole reports be matched,
// including an absent total.
struct Progress {
  std::uint64_t received;
  std::optional<std::uint64_t> total;
  bool operator==(const Progress&) const = default;
};

TEST(ProgressLines, WritesOneLinePerQuarterReachedAndNoneWithoutATotal) {
  using Lines = std::vector<std::string>;
  // A line appears when a chunk enters a higher quarter than the last one written. With a total of
  // 100, 24 gives nothing, 25 gives a line and 49 gives nothing again. A first chunk of 60 skips
  // the 25 % line and prints its real percentage. Percentages round down, so 2 of 3 bytes is 66 %,
  // and a total of 0 counts as no total.
  const struct {
    std::vector<Progress> chunks;
    Lines lines;
  } cases[] = {
      {{{60, 100}, {100, 100}},
       {"downloading a.tgz: 60% (60 / 100 bytes)", "downloading a.tgz: 100% (100 / 100 bytes)"}},
      {{{24, 100}, {25, 100}, {49, 100}, {50, 100}, {74, 100}, {75, 100}, {99, 100}, {100, 100}},
       {"downloading a.tgz: 25% (25 / 100 bytes)", "downloading a.tgz: 50% (50 / 100 bytes)",
        "downloading a.tgz: 75% (75 / 100 bytes)", "downloading a.tgz: 100% (100 / 100 bytes)"}},
      {{{1, 3}, {2, 3}, {3, 3}},
       {"downloading a.tgz: 33% (1 / 3 bytes)", "downloading a.tgz: 66% (2 / 3 bytes)",
        "downloading a.tgz: 100% (3 / 3 bytes)"}},
      {{{100, 100}}, {"downloading a.tgz: 100% (100 / 100 bytes)"}},
      {{{50, std::nullopt}, {100, std::nullopt}}, {}},
      {{{50, 0}, {100, 0}}, {}},
      // More bytes than announced go on counting past 100 %.
      {{{100, 100}, {130, 100}},
       {"downloading a.tgz: 100% (100 / 100 bytes)", "downloading a.tgz: 130% (130 / 100 bytes)"}},
  };
  for (const auto& c : cases) {
    // A fresh object for each case, because it remembers the quarter it has already reported
    // between calls.
    ProgressLines progress("a.tgz");
    Lines lines;
    for (const Progress& chunk : c.chunks) {
      if (auto line = progress.next(chunk.received, chunk.total)) lines.push_back(*line);
    }
    EXPECT_EQ(lines, c.lines);
  }
}

// Runs `test(server, dir)` on a fresh loop with a plain server on it.
template <class Test>
void withServer(Test test) {
  // Declared outside the coroutine, so the directory outlives the server and whatever the test
  // still holds open in it.
  TempDir dir;
  runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    HttpTestServer server(loop.get_executor());
    co_await test(server, dir);
  });
}

TEST(DownloadFile, StreamsTheBodyIntoTheTargetReportingEachChunk) {
  withServer([](HttpTestServer& server, TempDir& dir) -> asio::awaitable<void> {
    std::string body(200000, 'b');
    server.route("GET", "/moved", Reply::redirect(302, "/files/tool.tar.gz"));
    server.route("GET", "/files/tool.tar.gz", Reply::text(body));
    // Longer than the 200000-byte body, so leftover bytes would show up in the comparison if the
    // file were not truncated.
    writeFile(dir / "old", std::string(500000, 'o'));
    std::vector<Progress> seen;
    // The address redirects, and the directory "deeper" does not exist yet: the download has to
    // follow the one and create the other.
    const auto saved = co_await downloadFile(server.url("/moved"), dir / "deeper/tool.tar.gz",
                                             [&](std::uint64_t received, std::optional<std::uint64_t> total) {
                                               seen.push_back({received, total});
                                             });
    EXPECT_EQ(saved, dir / "deeper/tool.tar.gz");
    EXPECT_EQ(readFile(saved), body);
    EXPECT_GE(seen.size(), 2u);  // 64 KiB pieces
    // EXPECT_GE does not stop the test, so the empty case is handled here before back() is called.
    EXPECT_EQ(seen.empty() ? Progress{} : seen.back(), (Progress{200000, 200000}));

    // An existing file is truncated, not appended to.
    const auto again = co_await downloadFile(server.url("/files/tool.tar.gz"), dir / "old", {});
    EXPECT_EQ(readFile(again), body);
  });
}

TEST(DownloadFile, ReportsWithoutTotalWhenTheReplyHasNoLength) {
  withServer([](HttpTestServer& server, TempDir& dir) -> asio::awaitable<void> {
    Reply chunked = Reply::text("streamed without length");
    chunked.framing = Framing::chunked;
    server.route("GET", "/tool", chunked);
    std::vector<Progress> seen;
    co_await downloadFile(server.url("/tool"), dir / "tool",
                          [&](std::uint64_t received, std::optional<std::uint64_t> total) {
                            seen.push_back({received, total});
                          });
    // The text is 23 bytes long and arrives as a single chunk; the total stays empty instead of
    // becoming 0.
    EXPECT_THAT(seen, ElementsAre(Progress{23, std::nullopt}));
  });
}

TEST(DownloadFile, NamesTheAddressAndTheReasonOfAFailure) {
  withServer([](HttpTestServer& server, TempDir& dir) -> asio::awaitable<void> {
    server.route("GET", "/json", Reply::json(R"({"error":"release not found"})", 404));
    server.route("GET", "/text", Reply::text("Not Found", 404));
    server.route("GET", "/empty", Reply::text("", 204));
    Reply cut = Reply::text(std::string(100000, 'c'));
    cut.truncateAfter = 1000;
    server.route("GET", "/cut", cut);
    const std::string base = server.url("");
    writeFile(dir / "blocker", "a file");
    // An empty message marks the case whose text comes from the operating system and is matched by
    // a pattern instead. A JSON error reply contributes its "error" field, a plain one its body.
    const struct {
      std::string url;
      std::filesystem::path target;
      std::string message;
    } cases[] = {
        {base + "/json", dir / "a", "failed to download file from " + base + "/json: release not found"},
        {base + "/text", dir / "a", "failed to download file from " + base + "/text: Not Found"},
        {base + "/empty", dir / "a",
         "failed to download file from " + base + "/empty because URL did not return a valid stream"},
        {base + "/cut", dir / "a", "failed to download file from " + base + "/cut: request to " + base + "/cut failed"},
        {base + "/text", dir / "blocker" / "b", ""},  // the target's directory is a file
        {"http://127.0.0.1:1/closed", dir / "a",
         "failed to download file from http://127.0.0.1:1/closed: request to "
         "http://127.0.0.1:1/closed failed"},
    };
    for (const auto& c : cases) {
      std::string message;
      bool nested = false;
      try {
        co_await downloadFile(c.url, c.target, {});
      } catch (const std::exception& error) {
        message = error.what();
        try {
          // Throws the inner exception if the caught one carries a cause and otherwise just
          // returns, so reaching the handler below means that a cause was attached.
          std::rethrow_if_nested(error);
        } catch (...) {
          nested = true;
        }
      }
      if (c.message.empty()) {
        EXPECT_THAT(message, MatchesRegex("failed to download file from .*/text: .*Not a directory.*"));
      } else {
        EXPECT_EQ(message, c.message);
      }
      // Network and file failures keep their cause; refusals carry the reply's text.
      EXPECT_EQ(nested,
                c.url.find("/cut") != std::string::npos || c.url.find(":1/") != std::string::npos || c.message.empty())
          << c.url;
    }
  });
}

TEST(DownloadFile, RefusesASymbolicLinkAtTheTargetAndLeavesItsTargetAlone) {
  withServer([](HttpTestServer& server, TempDir& dir) -> asio::awaitable<void> {
    server.route("GET", "/tool", Reply::text("downloaded"));
    writeFile(dir / "elsewhere", "precious");
    std::filesystem::create_symlink(dir / "elsewhere", dir / "tool");
    std::string message;
    try {
      co_await downloadFile(server.url("/tool"), dir / "tool", {});
    } catch (const std::exception& error) {
      message = error.what();
    }
    EXPECT_THAT(message, MatchesRegex("failed to download file from .*/tool: .*symbolic link.*"));
    // Writing through the link would have replaced this text, and replacing the link itself would
    // fail the check after it.
    EXPECT_EQ(readFile(dir / "elsewhere"), "precious");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "tool"));
  });
}

TEST(DownloadFile, CancellationPassesThroughUnchanged) {
  withServer([](HttpTestServer& server, TempDir& dir) -> asio::awaitable<void> {
    Reply stalled = Reply::text(std::string(100000, 's'));
    // The server stops after 1000 of 100000 bytes, which keeps the download waiting in the middle
    // of the body when the timer fires.
    stalled.pauseAfter = 1000;
    server.route("GET", "/stalled", stalled);
    const auto executor = co_await asio::this_coro::executor;
    asio::cancellation_signal cancel;
    asio::steady_timer timer(executor, std::chrono::milliseconds(200));
    // Terminal is the kind of cancellation that a coroutine started with co_spawn reacts to by
    // default.
    timer.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
    std::exception_ptr failure;
    try {
      // The slot ties the signal to this one coroutine; the error must come out as a cancellation,
      // not wrapped as a failed download.
      co_await asio::co_spawn(executor, downloadFile(server.url("/stalled"), dir / "tool", {}),
                              asio::bind_cancellation_slot(cancel.slot(), asio::use_awaitable));
    } catch (...) {
      failure = std::current_exception();
    }
    EXPECT_TRUE(isCancellation(failure)) << "not a cancellation: " << describeError(failure);
  });
}

}  // namespace
}  // namespace cairnfield::installer
