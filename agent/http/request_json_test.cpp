/*
 * Runs requestJsonValue and requestJson against a test server that lives on the same event loop as
 * the request. Where one GET should end in an HttpError, refusalFor routes the reply, sends the
 * request and copies the error into a Refusal, which the test compares after the loop has ended.
 * Tests that need several requests, a returned value or another kind of error run their own
 * coroutine and stop the server at its end. Together they cover the message, data and type of the
 * errors, the content-type check, the null for broken JSON, the size cap, the default header, and
 * timeout against cancel.
 */
#include "agent/http/request_json.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/http/http_error.hpp"
#include "agent/records/heartbeat_records.hpp"
#include "agent/records/validation.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/run_loop.hpp"

namespace cairnfield {
namespace {

namespace asio = boost::asio;
using testing::HttpTestServer;
using testing::Reply;
using testing::runLoop;

// The parts of a caught HttpError, copied so that they outlive the exception and the event loop.
struct Refusal {
  int status;
  std::string statusText;
  std::string message;
  std::optional<Json> data;
  bool ownLimit = false;  // raised as RequestTimedOut
};

// Runs one requestJsonValue against a server that answers GET /x with `reply`; returns the
// HttpError it raised.
Refusal refusalFor(Reply reply, RequestJsonOptions options = {}) {
  // Capturing by reference works because runLoop returns the coroutine's result, so the arguments
  // live until it has finished.
  return runLoop([&](asio::io_context& loop) -> asio::awaitable<Refusal> {
    HttpTestServer server(loop.get_executor());
    server.route("GET", "/x", reply);
    try {
      co_await requestJsonValue(server.url("/x"), options);
    } catch (const HttpError& error) {
      server.stop();
      co_return Refusal{error.status(), error.statusText(), error.what(), error.data(),
                        dynamic_cast<const RequestTimedOut*>(&error) != nullptr};
    }
    server.stop();
    // ADD_FAILURE records the failure and goes on; FAIL would expand to a plain return statement,
    // which a coroutine may not contain.
    ADD_FAILURE() << "expected an HttpError";
    co_return Refusal{};
  });
}

// With nullopt the reply gets no Content-Type from here, which the "no content-type" case relies
// on.
Reply withType(int status, std::string body, std::optional<std::string> contentType) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  if (contentType) reply.headers.emplace_back("Content-Type", *contentType);
  return reply;
}

TEST(RequestJson, RefusedRepliesBecomeHttpErrorsWithTheDescribedMessage) {
  const auto unauthorized = refusalFor(Reply::json(R"({"error":"invalid token","code":7})", 401));
  EXPECT_EQ(unauthorized.status, 401);
  EXPECT_EQ(unauthorized.statusText, "Unauthorized");
  EXPECT_EQ(unauthorized.message, "invalid token");
  EXPECT_EQ(unauthorized.data, Json::parse(R"({"error":"invalid token","code":7})"));

  // The error member is a string that itself holds JSON; the message inside it is what must come
  // out.
  EXPECT_EQ(refusalFor(Reply::json(R"({"error":"{\"message\":\"inner words\"}"})", 500)).message, "inner words");
  // An empty text gives no message, so status and reason phrase stand in. The same happens below
  // for a JSON object without an error member.
  EXPECT_EQ(refusalFor(withType(404, "", "text/plain")).message, "404 Not Found");
  EXPECT_EQ(refusalFor(withType(503, "<html>down</html>", "text/html")).message, "<html>down</html>");
  EXPECT_EQ(refusalFor(Reply::json(R"({"detail":"x"})", 400)).message, "400 Bad Request");

  // The options default to Redirect::manual, so the 302 itself comes back and, being neither 2xx
  // nor tolerated, is raised as an error.
  const auto redirect = refusalFor(Reply::redirect(302, "/elsewhere"));
  EXPECT_EQ(redirect.status, 302) << "redirects are not followed";
}

TEST(RequestJson, ALongRefusalIsShortenedInItsMessageAndKeptWholeInItsData) {
  // 4095 bytes, then a character of two bytes across the cut, and more.
  const std::string page = std::string(4095, 'x') + "\xC3\xA9" + std::string(100'000, 'y');
  // Byte 4096 is 0xA9, a continuation byte, so the cut steps back to 4095, where 0xC3 starts the
  // character. The message keeps the 4095 x's and names the full size, 4095 + 2 + 100000 = 104097
  // bytes.
  const auto html = refusalFor(withType(503, page, "text/html"));
  EXPECT_EQ(html.message, std::string(4095, 'x') + "… (" + std::to_string(page.size()) + " bytes)");
  EXPECT_EQ(html.data, Json(page));
  // The size in the message is that of the described error text, not of the JSON around it, so
  // both messages are equal.
  const auto described = refusalFor(Reply::json(Json{{"error", page}}.dump(), 500));
  EXPECT_EQ(described.message, html.message);
}

TEST(RequestJson, SuccessfulRepliesMustBeJson) {
  const auto plain = refusalFor(withType(200, "hello", "text/plain"));
  EXPECT_EQ(plain.status, 200);
  EXPECT_TRUE(plain.message.starts_with("expected a json response from http://127.0.0.1:"));
  EXPECT_TRUE(plain.message.ends_with("/x but received text/plain")) << plain.message;
  EXPECT_EQ(plain.data, Json("hello"));
  // The body would parse as JSON, but the header alone decides.
  EXPECT_TRUE(refusalFor(withType(200, "{}", std::nullopt)).message.ends_with("but received no content-type"));
}

TEST(RequestJson, JsonWithCharsetCountsAndBrokenJsonIsValidatedAsNull) {
  runLoop([](asio::io_context& loop) -> asio::awaitable<void> {
    HttpTestServer server(loop.get_executor());
    server.route("GET", "/ok", withType(200, R"({"projects":[]})", "application/json; charset=utf-8"));
    server.route("GET", "/broken", withType(200, R"({"projects":[)", "application/json"));
    // Five million nested brackets: parsing them whole would exhaust the stack.
    const std::string deep = std::string(5'000'000, '[') + std::string(5'000'000, ']');
    // About 10 MB, which must stay under the cap on text bodies: above it, BodyTooLargeError would
    // be raised instead of null returned.
    server.route("GET", "/deep", withType(200, R"({"agentId":"x","projects":)" + deep + "}", "application/json"));
    server.route("GET", "/tolerated", Reply::json(R"({"projects":[]})", 409));
    const auto ok = co_await requestJson<records::AssignmentsRecord>(server.url("/ok"), RequestJsonOptions());
    EXPECT_TRUE(ok.projects.empty());
    EXPECT_EQ(co_await requestJsonValue(server.url("/broken"), RequestJsonOptions()), Json(nullptr));
    EXPECT_EQ(co_await requestJsonValue(server.url("/deep"), RequestJsonOptions()), Json(nullptr));
    // Status and content type pass here, so the null body reaches Record::validate, and its
    // ValidationError comes through unchanged.
    try {
      co_await requestJson<records::AssignmentsRecord>(server.url("/broken"), RequestJsonOptions());
      ADD_FAILURE() << "null must fail validation";
    } catch (const records::ValidationError&) {
    }
    RequestJsonOptions tolerant;
    // A tolerated status skips the refusal, and the content-type check applies to 2xx replies
    // only, so the body is returned as it is.
    tolerant.noThrowStatusCodes = {409};
    EXPECT_EQ(co_await requestJsonValue(server.url("/tolerated"), tolerant), Json::parse(R"({"projects":[]})"));
    server.stop();
  });
}

TEST(RequestJson, AJsonBodyOverTheCapIsRefusedWithItsCauseNotReadAsNull) {
  runLoop([](asio::io_context& loop) -> asio::awaitable<void> {
    HttpTestServer server(loop.get_executor());
    Reply huge = Reply::json("");
    // Declares 1 GiB with an empty body. The declared length alone triggers the refusal, so no
    // such body has to be sent.
    huge.headers.emplace_back("Content-Length", std::to_string(1ull << 30));
    huge.pauseAfter = 0;
    server.route("GET", "/huge", huge);
    const auto error = co_await testing::failureOf(requestJsonValue(server.url("/huge"), RequestJsonOptions()));
    // The type matters: the general handler for unreadable JSON bodies would turn this error into
    // null if the one before it did not rethrow.
    EXPECT_TRUE(testing::isA<http::BodyTooLargeError>(error)) << testing::messageOf(error);
    EXPECT_EQ(testing::messageOf(error), "reply body of " + server.url("/huge") + " is larger than " +
                                             std::to_string(http::kMaxTextBytes) + " bytes");
    server.stop();
  });
}

TEST(RequestJson, SendsJsonContentTypeUnlessTheCallerOverridesIt) {
  runLoop([](asio::io_context& loop) -> asio::awaitable<void> {
    HttpTestServer server(loop.get_executor());
    server.route("POST", "/p", Reply::json("{}"));
    RequestJsonOptions options;
    options.method = "POST";
    options.body = R"({"a":1})";
    co_await requestJsonValue(server.url("/p"), options);
    // The lower-case name also checks that header names match whatever their case; otherwise the
    // default would be sent as well.
    options.headers.emplace_back("content-type", "text/x-custom");
    co_await requestJsonValue(server.url("/p"), options);
    const auto& requests = server.requests();
    EXPECT_EQ(requests.at(0).header("Content-Type"), "application/json");
    EXPECT_EQ(requests.at(0).body, R"({"a":1})");
    EXPECT_EQ(requests.at(1).header("Content-Type"), "text/x-custom");
    server.stop();
  });
}

TEST(RequestJson, TimeoutAndCallerCancelGiveTheSameTimeoutError) {
  Reply stalled = Reply::json("{}");
  // The head is what must stall, as the time limit stops once it has arrived.
  stalled.delayHead = Reply::kForever;
  RequestJsonOptions short_;
  short_.timeout = std::chrono::milliseconds(150);
  const auto timedOut = refusalFor(stalled, short_);
  EXPECT_EQ(timedOut.status, 0);
  EXPECT_EQ(timedOut.statusText, "Request Timeout");
  EXPECT_EQ(timedOut.message, "Request timed out after 150ms");
  EXPECT_FALSE(timedOut.data.has_value());
  EXPECT_TRUE(timedOut.ownLimit);
  // With the same short limit, a reply that arrives in time is a plain HttpError, not a
  // RequestTimedOut.
  EXPECT_FALSE(refusalFor(Reply::json("{}", 500), short_).ownLimit);

  const auto cancelled = runLoop([&](asio::io_context& loop) -> asio::awaitable<std::string> {
    HttpTestServer server(loop.get_executor());
    server.route("GET", "/x", stalled);
    RequestJsonOptions options;
    CancelSignal signal;
    options.signal = signal;
    // Fires at 50 ms, long before the default limit of 10000 ms, so the cancel is what ends the
    // request.
    asio::steady_timer soon(loop, std::chrono::milliseconds(50));
    soon.async_wait([signal](boost::system::error_code) mutable { signal.cancel(); });
    std::string message;
    try {
      co_await requestJsonValue(server.url("/x"), options);
    } catch (const RequestTimedOut&) {
      // This handler has to come before the one for HttpError, its base class, which would
      // otherwise catch the exception first.
      message = "the request's own limit, though the caller cancelled first";
    } catch (const HttpError& error) {
      message = error.what();
    }
    server.stop();
    co_return message;
  });
  EXPECT_EQ(cancelled, "Request timed out after 10000ms") << "the configured limit, also when the caller cancels";
}

}  // namespace
}  // namespace cairnfield
