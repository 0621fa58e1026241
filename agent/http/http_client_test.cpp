/*
 * Runs the HTTP client end to end against servers that live on the same event loop as the client.
 * A test registers replies on the server, awaits send with a named request, then compares the
 * reply with the requests the server recorded, which are kept in order of arrival. Expected
 * failures go through failureOf, which yields the exception as a value that isA, messageOf and
 * causeOf inspect. As client and server share one loop, a blocking call in a test body would stall
 * both sides.
 */
#include "agent/http/http_client.hpp"

#include "tests/support/failure.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/random_id.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_certificates.hpp"
#include "tests/support/test_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace cairnfield::http {
namespace {

namespace asio = boost::asio;
namespace fixture = cairnfield::testing;
using namespace std::chrono_literals;
using fixture::Framing;
using fixture::HttpTestServer;
using fixture::RecordedRequest;
using fixture::Reply;
using ::testing::HasSubstr;

// Runs `test(server)` on a fresh event loop, with a plain server, or a TLS server presenting
// `identity`, on that loop.
template <class Test>
void withServer(Test test, const fixture::CertifiedKey* identity = nullptr) {
  // The captures refer to this call's parameters, so the coroutine has to end before runLoop
  // returns.
  fixture::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    // The server lives in this coroutine's frame and is destroyed there when the test body ends,
    // while its loop still exists.
    auto server = identity ? std::make_unique<HttpTestServer>(loop.get_executor(), *identity)
                           : std::make_unique<HttpTestServer>(loop.get_executor());
    // A coroutine lambda reads its captures through the closure object, not from its own frame.
    // The closure is withServer's parameter here and so outlives the await; a temporary closure
    // that died earlier would leave the captures dangling.
    co_await test(*server);
  });
}

// Requests are built as named variables before they are awaited: g++ 12 miscompiles a braced
// aggregate temporary inside an awaited expression (it moves the object bitwise).

using fixture::causeOf;
using fixture::failureOf;
using fixture::isA;
using fixture::messageOf;

// Makes a body whose letters depend on their position, so that a piece lost, repeated or swapped
// between buffers shows up in a plain comparison. The pattern repeats after 13 * 251 = 3263 bytes,
// an odd number, so no buffer size that is a power of two lines up with it.
std::string patternBody(std::size_t size) {
  std::string body(size, '\0');
  // Each step adds 7 letters modulo 26, giving a, h, o, v, c; every 251 bytes the sequence slips
  // by one more. At i = 251 the sum is 1757 + 1 = 1758, which leaves 16, a 'q' where the plain
  // step would give 'p'.
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return body;
}

using cairnfield::testing::readFile;

// Meant to be spawned detached beside the request it interrupts. The parameters are taken by value
// because nobody waits for this coroutine, and the cancel reaches the request because copies of a
// CancelSignal act on the same state.
asio::awaitable<void> cancelAfter(CancelSignal signal, std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  signal.cancel();
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheReply) {
  withServer([&](HttpTestServer& server) -> asio::awaitable<void> {
    Reply created = Reply::json(R"({"id":7})", 201);
    // Two spellings of one name check both the lookup without regard to case and the joining of
    // repeated values in the order received.
    created.headers.push_back({"X-Seen", "one"});
    created.headers.push_back({"x-seen", "two"});
    server.route("POST", "/items", created);
    server.route("GET", "/plain", Reply::text("hello"));

    Request post;
    post.method = "POST";
    post.url = server.url("/items?kind=a#fragment");
    post.headers = {{"Content-Type", "application/json"}, {"User-Agent", "custom/1"}, {"X-Trace", "abc"}};
    post.body = R"({"name":"x"})";
    Response reply = co_await send(post);
    EXPECT_EQ(reply.status(), 201);
    EXPECT_EQ(reply.statusText(), "Created");
    // The fragment is missing both here and from the target that the server saw, while the query
    // stays in both.
    EXPECT_EQ(reply.url(), server.url("/items?kind=a"));
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.header("X-SEEN"), "one, two");
    EXPECT_EQ(reply.header("X-Absent"), std::nullopt);
    EXPECT_EQ(reply.contentLength(), 8u);
    EXPECT_EQ(co_await reply.text(), R"({"id":7})");

    // The reference is used only up to the next send, which adds to the list it points into.
    const RecordedRequest& seen = server.requests().at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/items?kind=a");
    EXPECT_EQ(seen.body, R"({"name":"x"})");
    // The test server's port is not the scheme's default, so the Host header has to carry it.
    EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(seen.header("Content-Length"), "12");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    EXPECT_EQ(seen.header("X-Trace"), "abc");
    EXPECT_EQ(seen.header("Accept-Encoding"), "identity");
    EXPECT_EQ(seen.header("Connection"), "close");
    // The caller's header replaces the client's own.
    EXPECT_EQ(std::count_if(seen.headers.begin(), seen.headers.end(),
                            [](const auto& header) { return header.first == "User-Agent"; }),
              1);
    EXPECT_EQ(seen.header("User-Agent"), "custom/1");

    Request getPlain{.url = server.url("/plain")};
    Response plain = co_await send(getPlain);
    EXPECT_EQ(co_await plain.text(), "hello");
    EXPECT_EQ(server.requests().at(1).header("User-Agent"), std::string(kUserAgent));
    // A GET without a body sends no Content-Length at all, unlike the bodiless POST below, which
    // sends 0.
    EXPECT_EQ(server.requests().at(1).header("Content-Length"), std::nullopt);

    // A bodiless POST announces an empty body; a HEAD reply has none to wait for.
    Request emptyPost{.method = "POST", .url = server.url("/items")};
    Response empty = co_await send(emptyPost);
    EXPECT_EQ(server.requests().at(2).header("Content-Length"), "0");
    co_await empty.text();
    server.route("HEAD", "/plain", Reply::text("not sent"));
    Request headPlain{.method = "HEAD", .url = server.url("/plain")};
    Response head = co_await send(headPlain);
    // The 8 is the length of "not sent", the body that a GET would have received. For a HEAD reply
    // text() must ignore that number and return at once, or it would wait for bytes that do not
    // come.
    EXPECT_EQ(head.contentLength(), 8u);
    EXPECT_EQ(co_await head.text(), "");
  });
}

// Line breaks in the method or a header value, or a space in a header name, would let one field
// spill into the next part of the message. These are caller errors, hence std::invalid_argument
// and not RequestError.
TEST(HttpClient, RefusesMethodsAndHeadersThatWouldBreakTheMessage) {
  withServer([&](HttpTestServer& server) -> asio::awaitable<void> {
    const Request bad[] = {
        {.method = "GET /x HTTP/1.1\r\n", .url = server.url()},
        {.url = server.url(), .headers = {{"Authorization", "Bearer t\r\nX-Injected: 1"}}},
        {.url = server.url(), .headers = {{"Bad Name", "v"}}},
    };
    for (const Request& request : bad) {
      auto error = co_await failureOf(send(request));
      EXPECT_TRUE(isA<std::invalid_argument>(error)) << messageOf(error);
    }
    // An empty list shows that the check comes before any request goes out, not after part of it
    // was written.
    EXPECT_TRUE(server.requests().empty());
  });
}

TEST(HttpClient, ReadsBodiesOfEveryFramingOverHttpAndHttps) {
  fixture::TestAuthority authority;
  // The trust has to be in place before the first TLS request and stay until the last one, so it
  // is declared outside the loops.
  fixture::ScopedTrust trust(authority);
  auto identity = authority.issue({"localhost"}, {"127.0.0.1"});
  // 307217 bytes take many reads and, over TLS, many records, which hold at most 16 KB of
  // plaintext each. The odd 17 bytes make the last piece a partial one.
  const std::string body = patternBody(300 * 1024 + 17);
  for (bool tls : {false, true}) {
    for (Framing framing : {Framing::length, Framing::chunked, Framing::close}) {
      SCOPED_TRACE(std::string(tls ? "https " : "http ") + std::to_string(static_cast<int>(framing)));
      withServer(
          [&](HttpTestServer& server) -> asio::awaitable<void> {
            Reply reply = Reply::text(body);
            reply.framing = framing;
            server.route("GET", "/body", reply);
            Request getBody{.url = server.url("/body")};
            Response response = co_await send(getBody);
            // Only the length framing tells the size in advance; the other two end with a last
            // chunk or with the close of the connection.
            EXPECT_EQ(response.contentLength(),
                      framing == Framing::length ? std::optional<std::uint64_t>(body.size()) : std::nullopt);
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing two bodies of 300 KB.
            EXPECT_TRUE(co_await response.text() == body);
          },
          tls ? &identity : nullptr);
    }
  }
}

TEST(HttpClient, TruncatedBodyIsARequestErrorWithItsCause) {
  fixture::TestAuthority authority;
  fixture::ScopedTrust trust(authority);
  auto identity = authority.issue({"localhost"}, {"127.0.0.1"});
  // One way of cutting a reply short. Plain HTTP with close framing is not among the cases,
  // because there the close is the regular end of the body and a cut cannot be told from it.
  struct Case {
    bool tls;
    Framing framing;
    std::uint64_t truncateAfter;
  };
  // 204800 bytes. The cases with truncateAfter equal to this size deliver the whole body and lack
  // only its proper end.
  const std::string body = patternBody(200 * 1024);
  // A chunked body cut at its end lacks the terminating chunk; over TLS, a close without
  // close_notify cannot end even a connection-delimited body.
  for (Case c : {Case{false, Framing::length, 1000}, Case{false, Framing::chunked, body.size()},
                 Case{true, Framing::length, 70000}, Case{true, Framing::close, body.size()}}) {
    SCOPED_TRACE(std::to_string(c.tls) + " " + std::to_string(static_cast<int>(c.framing)));
    withServer(
        [&](HttpTestServer& server) -> asio::awaitable<void> {
          Reply reply = Reply::text(body);
          reply.framing = c.framing;
          reply.truncateAfter = c.truncateAfter;
          server.route("GET", "/cut", reply);
          Request getCut{.url = server.url("/cut")};
          // The head arrives complete, so send succeeds; the break can surface only while the body
          // is read.
          Response response = co_await send(getCut);
          auto error = co_await failureOf(response.text());
          EXPECT_TRUE(isA<RequestError>(error));
          // The outer message is the same for all the cases; what went wrong in the transfer is in
          // the nested system_error.
          EXPECT_EQ(messageOf(error), "request to " + server.url("/cut") + " failed");
          EXPECT_TRUE(isA<boost::system::system_error>(causeOf(error))) << messageOf(causeOf(error));
        },
        c.tls ? &identity : nullptr);
  }
}

TEST(HttpClient, ABodyOverTheLimitIsRefusedWhetherDeclaredOrAsItArrives) {
  withServer([&](HttpTestServer& server) -> asio::awaitable<void> {
    // A declared gigabyte is refused before a byte of it is read; the server never sends it.
    Reply huge = Reply::text("");
    // 1073741824 bytes are declared against the default limit of 33554432.
    huge.headers.emplace_back("Content-Length", std::to_string(1ull << 30));
    // The server halts before the first body byte, so an implementation that tried to read first
    // would hang here instead of raising the error.
    huge.pauseAfter = 0;
    server.route("GET", "/declared", huge);
    Request declared{.url = server.url("/declared")};
    Response declaredResponse = co_await send(declared);
    auto error = co_await failureOf(declaredResponse.text());
    EXPECT_TRUE(isA<BodyTooLargeError>(error));
    EXPECT_EQ(messageOf(error), "reply body of " + server.url("/declared") + " is larger than " +
                                    std::to_string(kMaxTextBytes) + " bytes");

    // Chunks past the limit are refused as they come; the limit itself passes.
    Reply chunked = Reply::text(patternBody(5000));
    chunked.framing = Framing::chunked;
    server.route("GET", "/chunked", chunked);
    // The limit is inclusive: a body of 5000 bytes fails at 4999 and passes at 5000. Each round
    // sends a new request because a body can be read only once.
    for (const std::uint64_t limit : {4999ull, 5000ull}) {
      Request request{.url = server.url("/chunked")};
      Response response = co_await send(request);
      if (limit == 5000) {
        EXPECT_EQ((co_await response.text(limit)).size(), 5000u);
      } else {
        EXPECT_EQ(messageOf(co_await failureOf(response.text(limit))),
                  "reply body of " + server.url("/chunked") + " is larger than 4999 bytes");
      }
    }
  });
}

TEST(HttpClient, ConnectionRefusedIsARequestErrorWithItsCause) {
  withServer([&](HttpTestServer& server) -> asio::awaitable<void> {
    std::string url = server.url("/x");
    // Stopping the server frees a port that was listening a moment ago, so a connect to it is
    // refused. The URL is taken beforehand.
    server.stop();
    Request refused{.url = url};
    auto error = co_await failureOf(send(refused));
    EXPECT_TRUE(isA<RequestError>(error));
    EXPECT_EQ(messageOf(error), "request to " + url + " failed");
    // The cause is rethrown to reach its concrete type, as both the error code and the text are
    // checked; another type ends in the catch-all and fails the test.
    try {
      std::rethrow_exception(causeOf(error));
    } catch (const boost::system::system_error& cause) {
      EXPECT_EQ(cause.code(), boost::asio::error::connection_refused);
      EXPECT_EQ(std::string(cause.what()),
                "connect to 127.0.0.1:" + std::to_string(server.port()) + ": Connection refused");
    } catch (...) {
      ADD_FAILURE() << "no system_error cause";
    }
  });
}

// Accepts one connection on `acceptor`, keeps the request's head in `head` and answers "200 OK"
// with `body`.
asio::awaitable<void> answerOnUnixSocket(asio::local::stream_protocol::acceptor& acceptor, std::string body,
                                         std::shared_ptr<std::string> head) {
  // The acceptor is held by reference, so the caller must keep it alive until the connection has
  // been accepted.
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  asio::streambuf received;
  // async_read_until may read past the delimiter. The length it returns ends just after the blank
  // line, and only that much is copied as the head.
  const std::size_t length = co_await asio::async_read_until(socket, received, "\r\n\r\n", asio::use_awaitable);
  *head = std::string(asio::buffers_begin(received.data()), asio::buffers_begin(received.data()) + length);
  // asio::buffer does not copy, so the reply needs a name that lives in the coroutine frame until
  // the write has completed.
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
}

// Turns the client's "@" notation into the address the kernel expects: an abstract name starts
// with a zero byte, so "@ab" becomes a zero byte, 'a' and 'b', still three bytes long.
asio::local::stream_protocol::endpoint unixEndpoint(std::string name) {
  if (name.starts_with('@')) name.front() = '\0';
  // The string_view carries the length along; passed as a C string, an abstract name would end at
  // its leading zero byte and come out empty.
  return asio::local::stream_protocol::endpoint(std::string_view(name));
}

TEST(HttpClient, SpeaksPlainHttpOverAbstractAndNamedUnixSockets) {
  fixture::TempDir directory;
  // Abstract names have no directory to keep them apart, so a random part prevents clashes between
  // test runs on one machine.
  const std::string abstractName = "@cairnfield-http-test-" + fixture::randomProjectId();
  const std::string path = (directory / "admin.sock").string();
  for (const std::string& name : {abstractName, path}) {
    SCOPED_TRACE(name);
    fixture::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
      // The constructor binds and listens at once. A connect that comes before the spawned
      // coroutine reaches its accept therefore waits in the queue instead of being refused.
      asio::local::stream_protocol::acceptor acceptor(loop, unixEndpoint(name));
      // Shared between the two coroutines. The server side fills it before it writes its reply, so
      // it is complete once send has returned.
      auto head = std::make_shared<std::string>();
      asio::co_spawn(loop, answerOnUnixSocket(acceptor, "over the socket", head), asio::detached);

      // An empty Host header, as for a server without a host name.
      Request request{.url = "http://localhost/config/?x=1", .headers = {{"Host", ""}}, .unixSocket = name};
      Response response = co_await send(request);
      EXPECT_EQ(response.status(), 200);
      EXPECT_EQ(co_await response.text(), "over the socket");
      EXPECT_THAT(*head, ::testing::StartsWith("GET /config/?x=1 HTTP/1.1\r\n"));
      // The empty value replaces the "localhost" that the URL would have given; it must be sent as
      // an empty header and not be left out.
      EXPECT_THAT(*head, HasSubstr("\r\nHost: \r\n"));
    });
  }
  // Closing a unix socket does not remove its file, so the path is still there after the acceptor
  // is gone.
  EXPECT_TRUE(std::filesystem::exists(path)) << "the named socket was not used";
}

TEST(HttpClient, AUnixSocketThatCannotBeReachedIsARequestErrorNamingIt) {
  fixture::TempDir directory;
  // One unreachable socket with the two messages expected; an empty `cause` means that no nested
  // error is checked.
  struct Case {
    std::string socket;
    std::string url;
    std::string message;
    std::string cause;
  };
  // Nobody listens on this name. An unbound abstract name gives "Connection refused", whereas a
  // path without a file gives "No such file or directory".
  const std::string absent = "@cairnfield-http-test-" + fixture::randomProjectId();
  const std::string missingPath = (directory / "none.sock").string();
  // With the "@" this makes 121 characters, more than the 108 bytes that a unix socket address
  // holds on Linux.
  const std::string tooLong = "@" + std::string(120, 'x');
  const Case cases[] = {
      {absent, "http://localhost/x", "request to http://localhost/x failed",
       "connect to unix socket " + absent + ": Connection refused"},
      {missingPath, "http://localhost/x", "request to http://localhost/x failed",
       "connect to unix socket " + missingPath + ": No such file or directory"},
      {tooLong, "http://localhost/x", "request to http://localhost/x failed",
       "connect to unix socket " + tooLong + ": File name too long"},
      {absent, "https://localhost/x", "request to https://localhost/x failed: only http goes through a unix socket",
       ""},
  };
  fixture::runLoop([&](asio::io_context&) -> asio::awaitable<void> {
    for (const Case& test : cases) {
      Request request{.url = test.url, .unixSocket = test.socket};
      auto error = co_await failureOf(send(request));
      EXPECT_TRUE(isA<RequestError>(error)) << test.socket;
      EXPECT_EQ(messageOf(error), test.message);
      // The https case is turned down for its scheme and not by a failed connect, so its whole
      // reason stands in the outer message.
      if (test.cause.empty()) continue;
      try {
        std::rethrow_exception(causeOf(error));
      } catch (const boost::system::system_error& cause) {
        EXPECT_EQ(std::string(cause.what()), test.cause);
      } catch (...) {
        ADD_FAILURE() << "no system_error cause for " << test.socket;
      }
    }
  });
}

TEST(HttpClient, RefusesUrlsThatAreNotHttp) {
  withServer([&](HttpTestServer&) -> asio::awaitable<void> {
    // In turn: another scheme, no scheme, no host, and a URL without an authority part. Unlike a
    // malformed method or header, a bad URL counts as a RequestError.
    for (std::string url : {"ftp://127.0.0.1/x", "/relative", "http://", "mailto:a@b"}) {
      Request notHttp{.url = url};
      auto error = co_await failureOf(send(notHttp));
      EXPECT_TRUE(isA<RequestError>(error)) << url;
    }
  });
}

TEST(HttpClient, RedirectsComeBackOrAreFollowedWithTheFetchRules) {
  withServer([&](HttpTestServer& server) -> asio::awaitable<void> {
    // A second server on the same loop differs only in its port, which is enough to make it
    // another origin.
    HttpTestServer other(co_await asio::this_coro::executor);
    other.route("GET", "/elsewhere", Reply::text("other origin"));
    server.route("POST", "/old/start", Reply::redirect(301, "next?step=2"));  // relative to /old/
    server.route("GET", "/old/next", Reply::redirect(307, "/final"));
    server.route("GET", "/final", Reply::text("done"));
    server.route("POST", "/form", Reply::redirect(303, "/final"));
    server.route("POST", "/keep", Reply::redirect(308, "/echo"));
    // Echoes the method and body as they arrived, so the reply itself shows whether a redirect
    // kept them.
    server.route("POST", "/echo", [](RecordedRequest request) -> asio::awaitable<Reply> {
      co_return Reply::text(request.method + " " + request.body);
    });
    server.route("GET", "/away", Reply::redirect(302, other.url("/elsewhere")));

    // Manual: the redirect is the reply.
    Request form{.method = "POST", .url = server.url("/form"), .body = "a=1"};
    Response manual = co_await send(form);
    EXPECT_EQ(manual.status(), 303);
    EXPECT_EQ(manual.header("Location"), "/final");
    EXPECT_EQ(server.requests().size(), 1u);

    // 301 after POST and 303 switch to GET without the body and its headers; 307 and 308 keep both.
    Request post{.method = "POST",
                 .url = server.url("/old/start"),
                 .headers = {{"Content-Type", "text/plain"}, {"X-Keep", "1"}},
                 .body = "payload",
                 .redirect = Redirect::follow};
    Response followed = co_await send(post);
    EXPECT_EQ(followed.status(), 200);
    EXPECT_EQ(followed.url(), server.url("/final"));
    EXPECT_EQ(co_await followed.text(), "done");
    const auto& seen = server.requests();
    // The ASSERT macros contain a plain return, which a coroutine may not use, so the check is
    // written out. It guards the indexing below: one manual request plus three of the followed
    // chain make four.
    if (seen.size() != 4u) {
      ADD_FAILURE() << "requests: " << seen.size();
      co_return;
    }
    EXPECT_EQ(seen[2].method + " " + seen[2].target, "GET /old/next?step=2");
    EXPECT_EQ(seen[2].body, "");
    // Content-Type describes the dropped body and goes with it; X-Keep is unrelated to the body
    // and survives the switch to GET.
    EXPECT_EQ(seen[2].header("Content-Type"), std::nullopt);
    EXPECT_EQ(seen[2].header("X-Keep"), "1");
    EXPECT_EQ(seen[3].method + " " + seen[3].target, "GET /final");

    // send takes its request by value, so `post` still has its method, headers and body after the
    // earlier redirects and only needs a new URL.
    post.url = server.url("/form");
    Response seeOther = co_await send(post);
    EXPECT_EQ(seeOther.url(), server.url("/final"));
    EXPECT_EQ(server.requests().back().method, "GET");

    post.url = server.url("/keep");
    Response kept = co_await send(post);
    EXPECT_EQ(co_await kept.text(), "POST payload");
    EXPECT_EQ(server.requests().back().header("Content-Type"), "text/plain");

    // Credentials stay with their origin.
    Request toOtherOrigin{
        .url = server.url("/away"), .headers = {{"Authorization", "Bearer secret"}}, .redirect = Redirect::follow};
    Response away = co_await send(toOtherOrigin);
    EXPECT_EQ(co_await away.text(), "other origin");
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer secret");
    EXPECT_EQ(other.requests().size(), 1u);
    // The first server did receive the header, as the caller asked; it is removed on the hop to
    // the other port.
    EXPECT_EQ(other.requests().at(0).header("Authorization"), std::nullopt);
  });
}

TEST(HttpClient, FollowsTwentyRedirectsButNotTwentyOne) {
  withServer([&](HttpTestServer& server) -> asio::awaitable<void> {
    // /hop/<n> redirects to /hop/<n-1>; /hop/0 answers.
    server.fallback([](RecordedRequest request) -> asio::awaitable<Reply> {
      // "/hop/" is five characters long, so "/hop/20" yields 20.
      int n = std::stoi(request.path().substr(5));
      co_return n == 0 ? Reply::text("landed") : Reply::redirect(302, "/hop/" + std::to_string(n - 1));
    });
    Request twentyHops{.url = server.url("/hop/20"), .redirect = Redirect::follow};
    Response twenty = co_await send(twentyHops);
    EXPECT_EQ(co_await twenty.text(), "landed");
    // Twenty redirects take 21 requests, from /hop/20 down to /hop/0.
    EXPECT_EQ(server.requests().size(), 21u);

    Request twentyOneHops{.url = server.url("/hop/21"), .redirect = Redirect::follow};
    auto error = co_await failureOf(send(twentyOneHops));
    EXPECT_TRUE(isA<RequestError>(error));
    EXPECT_THAT(messageOf(error), HasSubstr("more than 20 redirects"));
    // The second run also makes 21 requests, from /hop/21 to /hop/1. The reply of /hop/1 would be
    // redirect number 21, so the send fails there and /hop/0 is not asked for.
    EXPECT_EQ(server.requests().size(), 21u + 21u);
  });
}

TEST(HttpClient, HeadTimeoutBoundsOnlyTheWaitForTheHead) {
  // Taken outside the loop so that the check at the end also covers the time the loop needs to run
  // out of work.
  auto started = std::chrono::steady_clock::now();
  withServer([&](HttpTestServer& server) -> asio::awaitable<void> {
    Reply stalled = Reply::text("late");
    stalled.delayHead = Reply::kForever;
    server.route("GET", "/stalled", stalled);
    Reply slowBody = Reply::text("slow body");
    slowBody.pauseAfter = 4;
    // The pause within the body is longer than the 150ms head limit used below, so a limit that
    // wrongly ran on into the body would break the read.
    slowBody.pauseFor = 400ms;
    server.route("GET", "/slow-body", slowBody);

    auto before = std::chrono::steady_clock::now();
    Request toStalled{.url = server.url("/stalled"), .headTimeout = 150ms};
    auto error = co_await failureOf(send(toStalled));
    auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_TRUE(isA<TimeoutError>(error)) << messageOf(error);
    EXPECT_EQ(messageOf(error), "request to " + server.url("/stalled") + " timed out after 150ms");
    // The lower bound catches a timeout that fires early; the upper one leaves ample room for a
    // slow machine.
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 2s);

    Request toSlowBody{.url = server.url("/slow-body"), .headTimeout = 150ms};
    Response response = co_await send(toSlowBody);
    EXPECT_EQ(co_await response.text(), "slow body");

    // A generous limit that is not reached leaves no timer behind to keep the loop busy.
    Request withGenerousLimit{.url = server.url("/slow-body"), .headTimeout = 60s};
    Response quick = co_await send(withGenerousLimit);
    co_await quick.text();
  });
  // A leftover 60s timer would hold the loop far beyond this bound, while the waits in the test
  // add up to about one second.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(HttpClient, CancelStopsTheWaitForTheHeadAndTheBody) {
  fixture::TempDir directory;
  withServer([&](HttpTestServer& server) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    Reply stalled = Reply::text("late");
    stalled.delayHead = Reply::kForever;
    server.route("GET", "/stalled", stalled);
    Reply stallsInBody = Reply::text(patternBody(200 * 1024));
    // The server stops halfway through the 200 KB, so the body cannot complete before the cancel
    // comes.
    stallsInBody.pauseAfter = 100 * 1024;
    server.route("GET", "/stalls-in-body", stallsInBody);

    CancelSignal beforeSend;
    beforeSend.cancel();
    Request cancelledEarly{.url = server.url("/stalled"), .cancel = beforeSend};
    auto error = co_await failureOf(send(cancelledEarly));
    EXPECT_TRUE(isA<OperationCancelled>(error)) << messageOf(error);
    // A signal that has already fired stops send before it reaches the server.
    EXPECT_TRUE(server.requests().empty());

    CancelSignal duringHead;
    // Spawned before send, since this coroutine is suspended in the await until the cancel
    // arrives.
    asio::co_spawn(executor, cancelAfter(duringHead, 100ms), asio::detached);
    Request cancelledInHead{.url = server.url("/stalled"), .cancel = duringHead};
    error = co_await failureOf(send(cancelledInHead));
    EXPECT_TRUE(isA<OperationCancelled>(error)) << messageOf(error);

    for (bool toFile : {false, true}) {
      // A signal stays cancelled once it has fired, so each round needs its own.
      CancelSignal duringBody;
      Request cancelledInBody{.url = server.url("/stalls-in-body"), .cancel = duringBody};
      Response response = co_await send(cancelledInBody);
      // Started only once the head is in, so that the cancel falls into the reading of the body.
      asio::co_spawn(executor, cancelAfter(duringBody, 100ms), asio::detached);
      if (toFile) {
        error = co_await failureOf(response.saveTo(directory / "partial"));
      } else {
        error = co_await failureOf(response.text());
      }
      EXPECT_TRUE(isA<OperationCancelled>(error)) << messageOf(error);
    }
  });
}

TEST(HttpClient, SaveToStreamsLargeBodiesWithProgress) {
  fixture::TempDir directory;
  const std::string content = patternBody(5 * 1024 * 1024 + 3);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a server reads it.
  std::ofstream(directory / "served.bin", std::ios::binary) << content;
  for (Framing framing : {Framing::length, Framing::chunked}) {
    SCOPED_TRACE(static_cast<int>(framing));
    withServer([&](HttpTestServer& server) -> asio::awaitable<void> {
      Reply file = Reply::file(directory / "served.bin");
      file.framing = framing;
      server.route("GET", "/release.tar.gz", file);
      Request download{.url = server.url("/release.tar.gz")};
      Response response = co_await send(download);
      std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> reports;
      // Both rounds save to the same path, so the second one also covers replacing a file that
      // already exists.
      std::uint64_t written = co_await response.saveTo(
          directory / "saved.bin",
          [&](std::uint64_t received, std::optional<std::uint64_t> total) { reports.emplace_back(received, total); });
      EXPECT_EQ(written, content.size());
      EXPECT_TRUE(readFile(directory / "saved.bin") == content);
      // More than ten reports for 5 MB show that the body went to the file in pieces and not in
      // one go.
      EXPECT_GT(reports.size(), 10u);
      // EXPECT does not stop the test, so an empty list must not reach back().
      EXPECT_EQ(reports.empty() ? 0 : reports.back().first, content.size());
      auto total = framing == Framing::length ? std::optional<std::uint64_t>(content.size()) : std::nullopt;
      for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].second, total);
        if (i > 0) {
          // Strictly growing counts mean that no report comes without new bytes.
          EXPECT_GT(reports[i].first, reports[i - 1].first);
        }
      }
    });
  }
}

TEST(HttpClient, HttpsVerifiesThePeerAndItsName) {
  fixture::TestAuthority authority;
  fixture::TestAuthority stranger("another authority");
  auto forLoopback = authority.issue({"localhost"}, {"127.0.0.1"});
  auto forOtherName = authority.issue({"other.test"}, {"127.0.0.2"});
  auto signedByStranger = stranger.issue({"localhost"}, {"127.0.0.1"});
  // Only the first authority is trusted; `stranger` stays unknown to the client, which is what the
  // last case below relies on.
  fixture::ScopedTrust trust(authority);

  // A name gets SNI and is checked against the DNS names; an address against the IP entries.
  withServer(
      [&](HttpTestServer& server) -> asio::awaitable<void> {
        server.route("GET", "/", Reply::text("secure"));
        for (std::string host : {"127.0.0.1", "localhost"}) {
          Request secure{.url = "https://" + host + ":" + std::to_string(server.port()) + "/"};
          Response response = co_await send(secure);
          EXPECT_EQ(co_await response.text(), "secure");
          // SNI carries host names only, so the server sees none when the URL holds an address.
          EXPECT_EQ(server.requests().back().serverName,
                    host == "localhost" ? std::optional<std::string>("localhost") : std::nullopt);
        }
      },
      &forLoopback);

  // The identity pointers refer to the keys issued above, which outlive the loop over the cases.
  struct Case {
    const fixture::CertifiedKey* identity;
    std::string host;
    std::string reason;
  };
  // The first two certificates have a trusted issuer but the wrong names; the third has the right
  // names but an unknown issuer. Each check is thus seen to fail by itself.
  for (const Case& c :
       {Case{&forOtherName, "127.0.0.1", "IP address mismatch"}, Case{&forOtherName, "localhost", "hostname mismatch"},
        Case{&signedByStranger, "127.0.0.1", "unable to get local issuer certificate"}}) {
    SCOPED_TRACE(c.host + " " + c.reason);
    withServer(
        [&](HttpTestServer& server) -> asio::awaitable<void> {
          server.route("GET", "/", Reply::text("secure"));
          Request unverified{.url = "https://" + c.host + ":" + std::to_string(server.port()) + "/"};
          auto error = co_await failureOf(send(unverified));
          EXPECT_TRUE(isA<RequestError>(error)) << messageOf(error);
          EXPECT_THAT(messageOf(causeOf(error)), HasSubstr(c.reason));
          // Verification fails during the handshake, so no part of the request, headers included,
          // has reached the unverified peer.
          EXPECT_TRUE(server.requests().empty());
        },
        c.identity);
  }
}

}  // namespace
}  // namespace cairnfield::http
