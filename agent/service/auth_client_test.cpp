/*
 * Checks the base URL rule, the text form of members, and how replies, redirects, stalls and an
 * unreachable service come back to the caller. The request tests start a local server within
 * runLoop and call the client with a base derived from the server's own URL, so authBase() is
 * exercised along the way. Results and recorded requests are taken out of the coroutine and
 * checked afterwards.
 */
#include "agent/service/auth_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "agent/http/http_client.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/run_loop.hpp"

namespace cairnfield::auth {
namespace {

namespace asio = boost::asio;
using testing::HttpTestServer;
using testing::Reply;

TEST(AuthBaseTest, AppendsTheAuthPathOnlyToABaseWithoutPath) {
  // The last two rows have a path and must come back unchanged, including the final "/" of
  // "/auth/".
  const struct {
    const char* baseUrl;
    const char* expected;
  } cases[] = {
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000/api/auth"},
      {"https://deploy.example.com/", "https://deploy.example.com/api/auth"},
      {"https://deploy.example.com/custom/auth", "https://deploy.example.com/custom/auth"},
      {"https://deploy.example.com/auth/", "https://deploy.example.com/auth/"},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(authBase(testCase.baseUrl), testCase.expected) << testCase.baseUrl;
  }
  EXPECT_THROW(authBase("not a url"), std::invalid_argument);
}

TEST(MemberTextTest, ShowsTextsUndefinedAndOtherValues) {
  EXPECT_EQ(memberText(Json{{"error", "slow_down"}}, "error"), "slow_down");
  EXPECT_EQ(memberText(Json{{"message", "x"}}, "error"), "undefined");
  EXPECT_EQ(memberText(Json("text"), "error"), "undefined");
  // The member exists here, so its JSON form is expected and not "undefined".
  EXPECT_EQ(memberText(Json{{"error", nullptr}}, "error"), "null");
  EXPECT_EQ(memberText(Json{{"error", 42}}, "error"), "42");
}

TEST(AuthClientTest, RepliesBecomeDataOrErrors) {
  // The rows pair a reply with both fields, so each also checks that the other field stays unset.
  // The "null" and empty bodies differ: the first gives data holding JSON null, the second no
  // data. In the 400 row the body's status 1 must give way to 400.
  const struct {
    Reply reply;
    std::optional<Json> data;
    std::optional<Json> error;
  } cases[] = {
      {Reply::json(R"({"user":{"name":"Ada"}})"), Json{{"user", {{"name", "Ada"}}}}, std::nullopt},
      {Reply::json("null"), Json(nullptr), std::nullopt},
      {Reply::json(""), std::nullopt, std::nullopt},
      {Reply::text("plain words"), Json("plain words"), std::nullopt},
      {Reply::json(R"({"error":"slow_down","status":1})", 400), std::nullopt,
       Json{{"error", "slow_down"}, {"status", 400}, {"statusText", "Bad Request"}}},
      {Reply::text("<html>oops</html>", 503), std::nullopt,
       Json{{"status", 503}, {"statusText", "Service Unavailable"}}},
      {Reply::json(R"(["a"])", 401), std::nullopt, Json{{"status", 401}, {"statusText", "Unauthorized"}}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.reply.body);
    const AuthResult result = testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<AuthResult> {
      HttpTestServer server(loop.get_executor());
      server.route("GET", "/api/auth/get-session", testCase.reply);
      // The server's URL has only "/" as path, so authBase() appends "/api/auth" and the request
      // meets the route above.
      co_return co_await getSession(authBase(server.url("/")), "token-1");
    });
    EXPECT_EQ(result.data, testCase.data);
    EXPECT_EQ(result.error, testCase.error);
  }
}

TEST(AuthClientTest, FollowsRedirectsAndSendsTheBearerToken) {
  // Declared outside the coroutine because the server, a local of it, is gone when the checks run.
  std::vector<testing::RecordedRequest> requests;
  const AuthResult result = testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<AuthResult> {
    HttpTestServer server(loop.get_executor());
    server.route("GET", "/api/auth/get-session", Reply::redirect(302, "/moved"));
    server.route("GET", "/moved", Reply::json(R"({"user":null})"));
    AuthResult result = co_await getSession(authBase(server.url("/")), "token-1");
    requests = server.requests();
    co_return result;
  });
  EXPECT_EQ(result.data, Json({{"user", nullptr}}));
  // Stops the test here on a wrong count, since the next line indexes the list.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer token-1");
}

TEST(AuthClientTest, AServiceThatStopsAnsweringFailsTheRequestAtItsLimit) {
  Reply silent = Reply::json(R"({"user":null})");
  // This reply holds back its head, so the limit must end the wait inside send().
  silent.delayHead = Reply::kForever;
  Reply stalledBody = Reply::json(R"({"user":null})");
  // Here the head arrives but the body stops early, so the limit must also cover the reading of
  // the text.
  stalledBody.pauseAfter = 3;
  for (const Reply& reply : {silent, stalledBody}) {
    // Only the second reply sets pauseAfter, which is what tells the two cases apart in a failure
    // message.
    SCOPED_TRACE(reply.pauseAfter ? "the body stalls" : "no head arrives");
    // Stays empty if no TimeoutError is raised, and the ends_with check then fails.
    std::string message;
    const auto started = std::chrono::steady_clock::now();
    testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
      HttpTestServer server(loop.get_executor());
      server.route("GET", "/api/auth/get-session", reply);
      try {
        co_await getSession(authBase(server.url("/")), "token-1", std::chrono::milliseconds(300));
      } catch (const http::TimeoutError& error) {
        message = error.what();
      }
    });
    EXPECT_TRUE(message.ends_with("/api/auth/get-session timed out after 300ms")) << message;
    // The bound leaves ample room above 300 ms for a slow machine but lies below the 30 s default,
    // so ignoring the passed limit would fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
}

TEST(AuthClientTest, UnreachableServiceFailsTheTask) {
  std::string deadUrl;
  {
    asio::io_context loop;
    HttpTestServer server(loop.get_executor());
    // The address is kept while the server goes out of scope at the end of this block, before the
    // request is made.
    deadUrl = server.url("/");
  }
  // The coroutine takes its base by value, so the temporary from authBase() need not outlive the
  // lambda.
  EXPECT_THROW(testing::runLoop([&](asio::io_context&) { return requestDeviceCode(authBase(deadUrl)); }),
               http::RequestError);
}

}  // namespace
}  // namespace cairnfield::auth
