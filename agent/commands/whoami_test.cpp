/*
 * Runs showWhoami on an event loop against a fake service and compares the exact console text, the
 * exit status and, for the failures, the number of session lookups. Each case goes through
 * runWhoami, which gives it a fresh home directory and service; the case's callback sets up that
 * service and returns the credentials to store.
 */
#include "agent/commands/whoami.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <optional>

#include "agent/records/instant.hpp"
#include "agent/state/credentials.hpp"
#include "tests/support/capture_console.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/temp_dir.hpp"

namespace cairnfield::cli {
namespace {

namespace asio = boost::asio;
using testing::FakeService;
using ::testing::HasSubstr;
using ::testing::Not;

// An expiry far enough ahead that it cannot pass while a case runs.
std::string inOneHour() {
  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  return records::formatInstant(now + std::chrono::hours(1));
}

// What one run left behind, copied out because the console and the service end with the coroutine.
// A lookup count of 0 shows that the command stopped before it asked the service.
struct Outcome {
  std::string out;
  std::string err;
  int exitStatus = 0;
  std::size_t lookups = 0;
  std::string token;  // the access token stored for the run, if any
};

// Runs `whoami` with a home directory that `prepare` fills and a fake service that it sets up;
// `prepare` returns the session to store, or nothing.
Outcome runWhoami(std::function<std::optional<records::SessionCredentials>(FakeService&)> prepare) {
  testing::TempDir home;
  const StatePaths paths(home.path());
  Outcome outcome;
  // The coroutine holds the directory, the paths and the outcome by reference, so the loop has to
  // finish it before this function returns.
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    FakeService service(loop.get_executor());
    // Without a session nothing is saved and the token stays empty, which later tells the failure
    // test to skip its token check.
    if (const auto session = prepare(service)) {
      saveCredentials(paths, *session);
      outcome.token = session->accessToken;
    }
    testing::CaptureConsole console(loop);
    ExitStatus exitStatus;
    BuildSettings settings;
    settings.authBaseUrl = service.baseUrl();
    WhoamiContext context{settings, paths, console.logger("cli"), &exitStatus};
    co_await showWhoami(context);
    // This replaces the whole outcome, so the token noted earlier has to be handed through or it
    // would be lost.
    outcome = {console.out(), console.err(), exitStatus.value(), service.callCount("get session"), outcome.token};
  });
  return outcome;
}

TEST(WhoamiTest, ShowsTheUserOfALiveSession) {
  // The email wins over the name; a null email and an absent one both fall back to the name.
  const struct {
    std::optional<Json> user;
    std::string expected;
  } cases[] = {
      {Json{{"email", "ada@example.com"}, {"name", "Ada"}}, "[info] [cli] signed in as ada@example.com\n"},
      {Json{{"email", nullptr}, {"name", "Ada"}}, "[info] [cli] signed in as Ada\n"},
      {Json{{"name", "Grace"}}, "[info] [cli] signed in as Grace\n"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.expected);
    const Outcome outcome = runWhoami([&](FakeService& service) {
      service.setUser(testCase.user);
      return records::SessionCredentials{service.issueSession(), inOneHour()};
    });
    EXPECT_EQ(outcome.out, testCase.expected);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.exitStatus, 0);
  }
}

TEST(WhoamiTest, EachFailureSetsStatusOneAndReturns) {
  // The expiry is taken before the command runs, so it is reached or just past when checked. If
  // both fall in the same millisecond, the case passes only when an expiry equal to the present
  // counts as expired.
  const auto now = [] {
    return records::formatInstant(
        std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()));
  };
  const struct {
    std::string name;
    std::function<std::optional<records::SessionCredentials>(FakeService&)> prepare;
    std::string expected;
    std::size_t lookups;
  } cases[] = {
      {"no credentials", [](FakeService&) { return std::nullopt; },
       "[error] [cli] not authenticated. run `cairnfield login` first.\n", 0},
      {"expires now",
       [&](FakeService& service) {
         return records::SessionCredentials{service.issueSession(), now()};
       },
       "[error] [cli] session expired. run `cairnfield login` again.\n", 0},
      {"expired long ago",
       [](FakeService& service) {
         // The service has issued this session, so the refusal comes from the stored expiry alone.
         return records::SessionCredentials{service.issueSession(), "2020-01-01T00:00:00.000Z"};
       },
       "[error] [cli] session expired. run `cairnfield login` again.\n", 0},
      {"lookup gives null",
       [](FakeService& service) {
         service.setUser(std::nullopt);
         return records::SessionCredentials{service.issueSession(), inOneHour()};
       },
       "[error] [cli] no active session\n", 1},
      {"lookup refused",
       [](FakeService&) {
         // The expiry is valid but the service never issued this token, so the refusal comes from
         // the lookup, which is counted once.
         return records::SessionCredentials{"session-unknown-to-the-service", inOneHour()};
       },
       "[error] [cli] session lookup failed "
       R"({"error":"unauthorized","status":401,"statusText":"Unauthorized"})"
       "\n",
       1},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const Outcome outcome = runWhoami(testCase.prepare);
    EXPECT_EQ(outcome.err, testCase.expected);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.lookups, testCase.lookups);
    // The access token must not leak into the error output. An empty token is skipped because
    // every text contains the empty string, and the check would fail.
    if (!outcome.token.empty()) {
      EXPECT_THAT(outcome.err, Not(HasSubstr(outcome.token)));
    }
  }
}

TEST(WhoamiTest, LookupWithoutUserCountsAsNoSession) {
  // An object without a "user" member and one whose user is null meet different conditions in the
  // command, yet both must give the same message.
  for (const char* body : {"", R"({"session":null})", R"({"user":null,"session":null})"}) {
    SCOPED_TRACE(body);
    const Outcome outcome = runWhoami([&](FakeService& service) {
      service.server().route("GET", "/api/auth/get-session", testing::Reply::json(body));
      return records::SessionCredentials{service.issueSession(), inOneHour()};
    });
    EXPECT_EQ(outcome.err, "[error] [cli] no active session\n");
    EXPECT_EQ(outcome.exitStatus, 1);
  }
}

}  // namespace
}  // namespace cairnfield::cli
