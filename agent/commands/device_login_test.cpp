/*
 * Runs whole device logins against a fake service and checks what they log, request, store and
 * throw. Two runners do the work: one expects the login to return and collects its output, the
 * recorded requests and clock readings around it, the other catches the FatalError and keeps its
 * status and log. Each builds its own service and console, lets the test script the service before
 * the login starts, and copies the results out before those objects go. The tests then examine the
 * copy and, where a session matters, the credentials file under a temporary directory.
 */
#include "agent/commands/device_login.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <vector>

#include "agent/base/process_exit.hpp"
#include "agent/log/console.hpp"
#include "agent/records/instant.hpp"
#include "agent/records/validation.hpp"
#include "agent/state/credentials.hpp"
#include "tests/support/capture_console.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/temp_dir.hpp"

namespace cairnfield::cli {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using ::testing::AllOf;
using testing::FakeService;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Reply;
using testing::TokenOutcome;

BuildSettings settingsFor(const FakeService& service) {
  BuildSettings settings;
  settings.authBaseUrl = service.baseUrl();
  return settings;
}

// The result is negative when `to` comes first, and fractions of a millisecond are cut toward
// zero. The durations may differ, since a stored instant is coarser than a clock reading, but the
// shared `Clock` parameter keeps readings of two different clocks from compiling.
template <class Clock, class Duration1, class Duration2>
long long millisecondsBetween(std::chrono::time_point<Clock, Duration1> from,
                              std::chrono::time_point<Clock, Duration2> to) {
  return std::chrono::duration_cast<milliseconds>(to - from).count();
}

// How a device login that should end the process went: the status of the FatalError that it
// raised (0 when none) and everything it logged.
struct FatalRun {
  int status = 0;
  std::string log;
};

// Runs a device login against a fake service that `script` prepares, up to its fatal error.
template <class Script>
FatalRun runLoginToTheEnd(Script script) {
  testing::TempDir home;
  FatalRun run;
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    FakeService service(loop.get_executor());
    // The service is scripted before the login starts, so that its first request already meets the
    // prepared replies.
    script(service);
    testing::CaptureConsole console(loop);
    DeviceLoginContext context{settingsFor(service), StatePaths(home.path()), console.logger("cli")};
    try {
      // Only FatalError is caught here; another exception leaves the coroutine and is not mistaken
      // for a fatal end.
      co_await deviceLogin(context);
    } catch (const FatalError& fatal) {
      run.status = fatal.status();
    }
    // Read while the console still exists, and after the catch, so that the log is kept whether or
    // not the login threw. Both streams are joined because the tests look for single messages in
    // it.
    run.log = console.out() + console.err();
  });
  return run;
}

TEST(NextWaitTest, SlowDownAddsFiveSecondsForEveryLaterAttempt) {
  EXPECT_EQ(nextWait(milliseconds(5000), "authorization_pending"), milliseconds(5000));
  // The step is added to an interval of zero as well, so a service that names no wait can still
  // slow the agent down.
  EXPECT_EQ(nextWait(milliseconds(0), "slow_down"), milliseconds(5000));
  // Two slow_down replies in a row on an interval of 5 s: the third request waits 15 s.
  EXPECT_EQ(nextWait(nextWait(milliseconds(5000), "slow_down"), "slow_down"), milliseconds(15000));
  // A wait that was raised once stays raised: 10 s is 5 s plus one step, and a plain pending
  // answer does not bring it back down.
  EXPECT_EQ(nextWait(milliseconds(10000), "authorization_pending"), milliseconds(10000));
}

// What a device login that returned left behind, besides the credentials file.
struct LoginRun {
  std::string out;
  std::string err;
  std::vector<testing::RecordedRequest> requests;
  // These entries carry the time of each call, which gives the gap between the device code request
  // and the first poll.
  std::vector<testing::ServiceCall> calls;
  std::vector<std::string> deviceCodes;
  std::vector<std::string> accessTokens;
  // Both instants are wall-clock time because the stored expiry is too; the token reply arrives
  // between them, so they bracket the expiry.
  std::chrono::system_clock::time_point started;
  std::chrono::system_clock::time_point finished;
};

// Runs a device login that is expected to return, against a fake service that `script` prepares.
template <class Script>
LoginRun runLogin(const StatePaths& paths, Script script) {
  // `paths` comes from the test, so the credentials file can be read after the run. When the login
  // throws, nothing is returned and the exception goes to the test.
  LoginRun run;
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    FakeService service(loop.get_executor());
    script(service);
    testing::CaptureConsole console(loop);
    DeviceLoginContext context{settingsFor(service), paths, console.logger("cli")};
    run.started = std::chrono::system_clock::now();
    co_await deviceLogin(context);
    run.finished = std::chrono::system_clock::now();
    run.out = console.out();
    run.err = console.err();
    run.requests = service.server().requests();
    run.calls = service.calls();
    run.deviceCodes = service.deviceCodes();
    run.accessTokens = service.accessTokens();
  });
  return run;
}

TEST(DeviceLoginTest, PollsUntilApprovedAndStoresTheSession) {
  testing::TempDir home;
  const StatePaths paths(home.path());
  const LoginRun run = runLogin(paths, [](FakeService& service) {
    // The code lives for 900 s and the polling interval is 0, so the three polls follow each other
    // without a wait.
    service.setDeviceCodeTiming(900, 0);
    service.setAccessTokenLifetime(3600);
    service.scriptToken({TokenOutcome::pending(), TokenOutcome::pending(), TokenOutcome::approve()});
  });

  EXPECT_EQ(run.out,
            "[info] [cli] authorize this device by visiting:\n"
            "[info] [cli]   http://127.0.0.1/device?user_code=WDJB-MJHT\n"
            "[info] [cli] user code: WDJB-MJHT\n"
            "[success] [cli] device authorized and session saved\n");
  EXPECT_EQ(run.err, "");

  // One device code request and three polls: two pending, one approved. The sizes are asserted
  // because the lines below index into the vectors.
  ASSERT_EQ(run.requests.size(), 4u);
  ASSERT_EQ(run.deviceCodes.size(), 1u);
  EXPECT_EQ(run.requests[0].body, R"({"client_id":"cairnfield-cli"})");
  EXPECT_EQ(run.requests[0].header("content-type"), "application/json");
  // Starts at 1 because request 0 asked for the device code; each poll must repeat the code that
  // the service issued.
  for (std::size_t i = 1; i < run.requests.size(); ++i) {
    EXPECT_EQ(run.requests[i].target, "/api/auth/device/token");
    EXPECT_EQ(run.requests[i].body, R"({"client_id":"cairnfield-cli","device_code":")" + run.deviceCodes[0] +
                                        R"(","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
  }

  const auto session = loadCredentials(paths);
  ASSERT_TRUE(session);
  ASSERT_EQ(run.accessTokens.size(), 1u);
  EXPECT_EQ(session->accessToken, run.accessTokens[0]);
  // 24 characters fit an instant of the form YYYY-MM-DDTHH:MM:SS.mmmZ.
  EXPECT_EQ(session->expiresAt.size(), 24u);
  const auto expiresAt = records::parseInstant(session->expiresAt);
  ASSERT_TRUE(expiresAt);
  // The stored text has whole milliseconds; the clock readings around the login are finer.
  EXPECT_GE(millisecondsBetween(run.started, *expiresAt), 3600000 - 1);
  // The reply arrived before `finished` was read, and cutting the arrival to whole milliseconds
  // can only lower the expiry, so this bound needs no allowance.
  EXPECT_LE(millisecondsBetween(run.finished, *expiresAt), 3600000);

  struct stat info {};
  ASSERT_EQ(::stat(paths.credentialsFile().c_str(), &info), 0);
  // The mask drops the file type but keeps the special bits along with the permissions: the owner
  // may read and write, nobody else has access.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // The user code is meant to be shown, but the access token and the device code must stay out of
  // the output.
  EXPECT_THAT(run.out, Not(HasSubstr(run.accessTokens[0])));
  EXPECT_THAT(run.out, Not(HasSubstr(run.deviceCodes[0])));
}

TEST(DeviceLoginTest, FirstRequestWaitsOneIntervalAndExpiryCountsFromTheTokenReply) {
  testing::TempDir home;
  const StatePaths paths(home.path());
  const LoginRun run = runLogin(paths, [](FakeService& service) {
    service.setDeviceCodeTiming(900, 1);
    service.setAccessTokenLifetime(60);
    service.approve();
  });

  // One device code request and one poll. The gap between them shows that the wait comes before
  // the first poll too, not just between polls.
  ASSERT_EQ(run.calls.size(), 2u);
  EXPECT_GE(millisecondsBetween(run.calls[0].at, run.calls[1].at), 1000);
  // A login that ignored the interval would wait the default five seconds.
  EXPECT_LT(millisecondsBetween(run.calls[0].at, run.calls[1].at), 5000);
  const auto session = loadCredentials(paths);
  ASSERT_TRUE(session);
  const auto expiresAt = records::parseInstant(session->expiresAt);
  ASSERT_TRUE(expiresAt);
  // 60 s of token lifetime counted from a reply that came at least one interval after the start.
  // The interval passes on the steady clock and the instants are the system clock's, which may
  // be slewed meanwhile: half of the interval tells a count from the reply from one from the start.
  EXPECT_GE(millisecondsBetween(run.started, *expiresAt), 60500);
}

TEST(DeviceLoginTest, UnusableRepliesFailTheTaskAndStoreNothing) {
  testing::TempDir home;
  const StatePaths paths(home.path());
  // `device_code` is the first member looked up and is missing here, so reading the reply throws
  // before any poll.
  EXPECT_THROW(runLogin(paths,
                        [](FakeService& service) {
                          service.setDeviceCodeReply(Reply::json(R"({"user_code":"WDJB-MJHT","expires_in":900})"));
                        }),
               std::runtime_error);
  // The empty token is copied into the session as it stands, and validating the session rejects
  // it.
  EXPECT_THROW(
      runLogin(paths,
               [](FakeService& service) {
                 service.scriptToken({TokenOutcome::custom(Reply::json(R"({"access_token":"","expires_in":3600})"))});
               }),
      records::ValidationError);
  // Validation comes before saving, so the second run leaves no file either, although its poll was
  // answered with a success.
  EXPECT_FALSE(std::filesystem::exists(paths.credentialsFile()));
}

TEST(DeviceLoginTest, RefusedApprovalIsFatal) {
  // "undefined" stands in the message when the answer holds no `error` text, whether its body is
  // JSON without that member, plain text or empty.
  const struct {
    TokenOutcome outcome;
    std::string message;
  } cases[] = {
      {TokenOutcome::deny(), "[error] [cli] device authorization failed: access_denied\n"},
      {TokenOutcome::expire(), "[error] [cli] device authorization failed: expired_token\n"},
      {TokenOutcome::custom(Reply::json(R"({"message":"no code"})", 400)),
       "[error] [cli] device authorization failed: undefined\n"},
      {TokenOutcome::custom(Reply::text("bad gateway", 502)), "[error] [cli] device authorization failed: undefined\n"},
      // A success without a body carries neither a token nor an error code.
      {TokenOutcome::custom(Reply::json("", 200)), "[error] [cli] device authorization failed: undefined\n"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.message);
    const FatalRun run = runLoginToTheEnd([&](FakeService& service) {
      // The pending answer comes first, so the refusal meets a login that has already gone round
      // its polling loop once.
      service.scriptToken({TokenOutcome::pending(), testCase.outcome});
    });
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.log, AllOf(HasSubstr(testCase.message), Not(HasSubstr("device authorized"))));
  }
}

TEST(DeviceLoginTest, RefusedOrEmptyDeviceCodeReplyIsFatal) {
  const FatalRun refused = runLoginToTheEnd(
      [](FakeService& service) { service.setDeviceCodeReply(Reply::json(R"({"error":"invalid_client"})", 400)); });
  EXPECT_EQ(refused.status, 1);
  // The logged error joins the service's own members with the HTTP status and its text.
  EXPECT_THAT(refused.log, HasSubstr("[error] [cli] device code request failed "
                                     R"({"error":"invalid_client","status":400,"statusText":"Bad Request"})"));
  // A success with an empty body or a JSON null yields no device code. The newline right after the
  // expected message shows that no error detail is appended.
  for (const char* body : {"", "null"}) {
    const FatalRun empty =
        runLoginToTheEnd([&](FakeService& service) { service.setDeviceCodeReply(Reply::json(body, 200)); });
    EXPECT_EQ(empty.status, 1) << body;
    EXPECT_THAT(empty.log, HasSubstr("[error] [cli] device code request failed\n")) << body;
  }
}

TEST(DeviceLoginTest, DeadlineIsCheckedBeforeTheFirstRequest) {
  // Declared outside the run because the route's handler writes to it and it is read after the
  // service is gone.
  bool tokenRequested = false;
  const FatalRun run = runLoginToTheEnd([&](FakeService& service) {
    // With a lifetime of 0 the deadline has passed when polling begins.
    service.setDeviceCodeTiming(0, 0);
    service.approve();
    // The handler answers pending, so a login that polled once before checking the deadline would
    // log the same expiry message; the flag is what tells the two apart.
    service.server().route("POST", "/api/auth/device/token", [&](testing::RecordedRequest) -> asio::awaitable<Reply> {
      tokenRequested = true;
      co_return Reply::json(R"({"error":"authorization_pending"})", 400);
    });
  });
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.log, HasSubstr("[error] [cli] device code expired before authorization completed\n"));
  EXPECT_FALSE(tokenRequested);
}

}  // namespace
}  // namespace cairnfield::cli
