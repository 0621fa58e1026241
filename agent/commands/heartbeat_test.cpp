/*
 * Runs the heartbeat loop against a fake service on loopback and checks which beats go out, what
 * is logged and how the loop ends. One fixture owns the event loop, the service, the API client
 * and the heartbeat, and its helpers run that event loop until a condition holds or a time limit
 * passes. The heartbeat's handlers put replies and a fatal status into the fixture's fields, while
 * requests are read back from the service. Each test picks a beat limit and a pause that decide
 * which timer fires first.
 */
#include "agent/commands/heartbeat.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/state/credentials.hpp"
#include "tests/support/capture_console.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/temp_dir.hpp"

namespace cairnfield::cli {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

constexpr const char* kHeartbeatPath = "/api/cli/heartbeat";
constexpr const char* kTookTooLong = "[error] [cairnfield] 🚨 heartbeat took too long to complete. trying again soon\n";

// A heartbeat against the fake service on loopback, for a registered machine (unless told
// otherwise), with the loop's limit and pause shortened, and the request's own limit when given.
class Beating {
 public:
  // The heartbeat member already exists when the identity is saved here, which is early enough
  // because no beat goes out before `start`.
  explicit Beating(HeartbeatTimings timings, bool registered = true,
                   std::optional<std::chrono::milliseconds> requestLimit = std::nullopt)
      : requestLimit(requestLimit), timings_(timings) {
    if (registered) saveAgentIdentity(paths, {service.agentId(), "machine", service.issueAgentToken()});
  }

  // `stop` merely requests the end, and the loop's coroutine still uses the heartbeat object. The
  // event loop therefore runs until the task has ended, for at most 15 s, before the members are
  // destroyed.
  ~Beating() {
    heartbeat.stop();
    runUntil([&] { return !heartbeat.loopRunning(); }, 15s);
    service.server().stop();
  }

  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return testing::runUntil(loop, done, limit);
  }

  // Returns once the new loop is launched; its first beat may or may not have reached the service
  // by then.
  void start() { testing::runTask(loop, heartbeat.start(), 15s); }

  // How many heartbeat requests the service has read.
  std::size_t beats() {
    std::size_t count = 0;
    // The comparison adds 1 for a heartbeat and 0 for a request to another path.
    for (const auto& request : service.server().requests()) count += request.path() == kHeartbeatPath;
    return count;
  }

  // Runs the loop until `count` beats have arrived; true when they did within `limit`.
  bool awaitBeats(std::size_t count, std::chrono::milliseconds limit = 15s) {
    // A beat counts as soon as its request is read, so its reply may not have reached the handler
    // yet; tests that need the reply wait for `replies` as well.
    return runUntil([&] { return beats() >= count; }, limit);
  }

  // Runs the loop for `duration`, whatever happens.
  void runFor(std::chrono::milliseconds duration) {
    // The condition is never met, so the time limit ends the run. Tests use this to show that no
    // further beat goes out.
    runUntil([] { return false; }, duration);
  }

  std::string logs() const { return console.out() + console.err(); }

  // How often `line` occurs in what was logged as errors so far.
  std::size_t errorsLogged(const std::string& line) const {
    std::size_t count = 0;
    const std::string err = console.err();
    // Each search resumes one character past the last hit, so that the same hit is not found
    // again.
    for (auto at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++count;
    return count;
  }

  // The order of the members matters, as they are built from top to bottom: the event loop comes
  // before the service and the console that take it, and the paths, logger and request limit
  // before the API client. Destruction runs the other way, so the heartbeat goes first and the
  // event loop outlives its users.
  testing::TempDir dir;
  asio::io_context loop;
  testing::FakeService service{loop.get_executor()};
  testing::CaptureConsole console{loop};
  log::Logger logger = console.logger("cairnfield");
  StatePaths paths{dir / "home"};
  std::optional<std::chrono::milliseconds> requestLimit;
  ApiClient api{settingsFor(service, requestLimit), paths, logger};
  std::vector<records::HeartbeatReply> replies;
  // Empty until the fatal handler runs, so a test can tell no call from a call with any status.
  std::optional<int> fatalStatus;

 private:
  static BuildSettings settingsFor(const testing::FakeService& service,
                                   std::optional<std::chrono::milliseconds> requestLimit) {
    BuildSettings settings;
    settings.authBaseUrl = service.baseUrl();
    // When this is empty the client applies its own limit, which shows up as 10000 ms in the test
    // of a request that gets no answer.
    settings.apiRequestLimit = requestLimit;
    return settings;
  }

  // Stands between the two public sections because it must be initialized before the heartbeat,
  // whose initializer reads it.
  HeartbeatTimings timings_;

 public:
  Heartbeat heartbeat{loop.get_executor(),
                      api,
                      host::Platform{"linux", "x64"},
                      logger,
                      [this](const records::HeartbeatReply& reply) { replies.push_back(reply); },
                      [this](int status) { fatalStatus = status; },
                      timings_};
};

TEST(HeartbeatTest, BeatsDescribeTheMachineAndHandTheRepliesOnAfterEachPause) {
  Beating beating({1000ms, 300ms});
  beating.service.setProjects(Json::array());
  beating.start();
  ASSERT_TRUE(beating.awaitBeats(3));
  const auto& requests = beating.service.server().requests();
  for (const auto& request : requests) {
    if (request.path() != kHeartbeatPath) continue;
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, R"({"arch":"x64","os":"linux"})");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + beating.service.agentTokens().back());
  }
  // The third request has been read, but its reply may still be under way, so the loop runs on
  // until the handler has it.
  ASSERT_TRUE(beating.runUntil([&] { return beating.replies.size() >= 3; }, 5s));
  EXPECT_EQ(beating.replies.front().agentId, beating.service.agentId());
  const auto& calls = beating.service.calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_GE(calls[2].at - calls[1].at, 300ms) << "the pause follows the end of each beat";
  EXPECT_EQ(beating.console.err(), "");
  EXPECT_EQ(beating.fatalStatus, std::nullopt);
}

// The missing identity raises a FatalError that passes through the beat and ends the loop, whose
// completion handler then reports the status.
TEST(HeartbeatTest, AMachineThatIsNotRegisteredEndsTheAgentAtTheFirstBeat) {
  Beating beating({1000ms, 300ms}, /*registered=*/false);
  beating.start();
  ASSERT_TRUE(beating.runUntil([&] { return beating.fatalStatus.has_value(); }, 10s));
  EXPECT_EQ(beating.fatalStatus, 1);
  EXPECT_EQ(beating.console.err(), "[error] [cairnfield] not registered. run `cairnfield setup` first.\n");
  // The identity is needed before anything is sent, so the service sees no request at all.
  EXPECT_EQ(beating.beats(), 0u);
}

// A service that answers the heartbeat with `reply`, and what the agent then logs; each time the
// loop goes on to the next beat after its pause.
TEST(HeartbeatTest, EveryKindOfFailedBeatIsLoggedAndTheLoopGoesOn) {
  testing::Reply stalledHead = testing::Reply::json("{}");
  // The head never comes. The client's own limit is longer than the 1000 ms given to the beat, so
  // the beat's limit ends it and "took too long" is logged.
  stalledHead.delayHead = testing::Reply::kForever;
  testing::Reply stalledBody = testing::Reply::json(R"({"agentId":"x","projects":[]})");
  // The head arrives here but the body does not finish, which shows that the beat's limit covers
  // reading the body too.
  stalledBody.pauseAfter = 5;
  // A valid agent id, so that the project alone breaks the rules.
  const std::string brokenProject =
      R"({"agentId":"6f1c2a0e-8d4b-4c3a-9e2f-1b7d5a9c0e42","projects":[{"id":"not a project"}]})";
  struct Case {
    const char* name;
    testing::Reply reply;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"no head within the loop's limit", stalledHead, kTookTooLong},
      {"a head at once, then a body that stalls", stalledBody, kTookTooLong},
      {"a project that breaks the rules", testing::Reply::json(brokenProject),
       "[error] [cairnfield] heartbeat failed projects.0"},
      {"an error reply", testing::Reply::json(R"({"error":"agent unknown"})", 401),
       "[error] [cairnfield] heartbeat failed "},
      {"a body that is no JSON", testing::Reply::text("<html>"), "[error] [cairnfield] heartbeat failed "},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    // A fresh fixture for each case keeps the errors of one from satisfying the check of the next.
    Beating beating({1000ms, 200ms});
    beating.service.server().route("POST", kHeartbeatPath, each.reply);
    const auto started = Clock::now();
    beating.start();
    // The second beat can go out only after the first has failed, been logged and been followed by
    // the pause, so the log can be checked right away.
    ASSERT_TRUE(beating.awaitBeats(2));
    EXPECT_THAT(beating.console.err(), HasSubstr(each.logged));
    // In the stalled cases the second beat is due after about 1000 ms plus 200 ms, well inside
    // this bound.
    EXPECT_LT(Clock::now() - started, 5s) << "each beat ends within its limit";
    // A reply that breaks the records' rules fails the request, so it does not reach the handler.
    EXPECT_TRUE(beating.replies.empty());
    EXPECT_EQ(beating.fatalStatus, std::nullopt);
  }
}

TEST(HeartbeatTest, AServiceThatIsDownFailsEachBeatAndTheLoopGoesOn) {
  Beating beating({1000ms, 200ms});
  beating.service.server().stop();
  beating.start();
  const std::string failed = "[error] [cairnfield] heartbeat failed ";
  // No request can arrive at a stopped server, so the test counts logged failures instead of
  // beats.
  auto failures = [&] { return beating.errorsLogged(failed); };
  ASSERT_TRUE(beating.runUntil([&] { return failures() >= 3; }, 10s)) << beating.console.err();
  EXPECT_EQ(beating.fatalStatus, std::nullopt);
  EXPECT_TRUE(beating.heartbeat.loopRunning());
}

TEST(HeartbeatTest, TheRequestsOwnLimitEndsABeatThatGetsNoAnswer) {
  // The beat may take 12 s, longer than the request's 10 s, so the request's limit fires first.
  // The long pause keeps a second beat out of the log.
  Beating beating({12000ms, 60000ms});
  testing::Reply silent = testing::Reply::json("{}");
  silent.delayHead = testing::Reply::kForever;
  beating.service.server().route("POST", kHeartbeatPath, silent);
  // Before the start, which may send the first beat and start its request's limit already.
  const auto started = Clock::now();
  beating.start();
  ASSERT_TRUE(beating.runUntil([&] { return !beating.console.err().empty(); }, 15s));
  EXPECT_GE(Clock::now() - started, 10s);
  EXPECT_THAT(beating.console.err(), HasSubstr("[error] [cairnfield] heartbeat failed "));
  EXPECT_THAT(beating.console.err(), HasSubstr("Request timed out after 10000ms"));
  EXPECT_THAT(beating.console.err(), Not(HasSubstr("took too long")));
}

TEST(HeartbeatTest, WithEqualLimitsTheRequestsOwnLimitWins) {
  // Both limits are 400 ms. The beat arms its own after the request has armed its limit, and that
  // order decides which error is logged.
  Beating beating({400ms, 100ms}, /*registered=*/true, 400ms);
  testing::Reply silent = testing::Reply::json("{}");
  silent.delayHead = testing::Reply::kForever;
  beating.service.server().route("POST", kHeartbeatPath, silent);
  beating.start();
  const std::string failed = "[error] [cairnfield] heartbeat failed Request timed out after 400ms";
  auto failures = [&] { return beating.errorsLogged(failed); };
  // Three beats in a row must show the request's error, since one alone could come out right by
  // chance.
  ASSERT_TRUE(beating.runUntil([&] { return failures() >= 3; }, 10s)) << beating.console.err();
  EXPECT_THAT(beating.console.err(), Not(HasSubstr("took too long")));
}

TEST(HeartbeatTest, StopEndsTheLoopDuringThePauseAndDuringABeat) {
  {
    Beating pausing({1000ms, 60000ms});
    pausing.start();
    ASSERT_TRUE(pausing.awaitBeats(1));
    // Waiting for the reply, not just the request, makes sure that the beat is over and `stop`
    // meets the pause.
    ASSERT_TRUE(pausing.runUntil([&] { return !pausing.replies.empty(); }, 5s));
    const auto stopped = Clock::now();
    pausing.heartbeat.stop();
    // The pause would last 60 s, so ending within the time allowed shows that it was cut short.
    ASSERT_TRUE(pausing.runUntil([&] { return !pausing.heartbeat.loopRunning(); }, 5s));
    EXPECT_LT(Clock::now() - stopped, 1s);
    pausing.runFor(300ms);
    EXPECT_EQ(pausing.beats(), 1u);
    EXPECT_EQ(pausing.console.err(), "");
  }
  {
    // The beat's limit of 10 s is longer than the 5 s allowed below, so it must be `stop` that
    // ends the beat.
    Beating beating({10000ms, 100ms});
    testing::Reply silent = testing::Reply::json("{}");
    silent.delayHead = testing::Reply::kForever;
    beating.service.server().route("POST", kHeartbeatPath, silent);
    beating.start();
    ASSERT_TRUE(beating.awaitBeats(1));
    beating.heartbeat.stop();
    ASSERT_TRUE(beating.runUntil([&] { return !beating.heartbeat.loopRunning(); }, 5s));
    // A beat cancelled by `stop` gets the same message as one that ran out of time, because both
    // cancel the beat's signal. Comparing the whole text shows that it is logged once.
    EXPECT_EQ(beating.console.err(), kTookTooLong);
    beating.runFor(300ms);
    EXPECT_EQ(beating.beats(), 1u);
  }
}

TEST(HeartbeatTest, StartingARunningLoopEndsItBeforeTheNewLoopBeats) {
  Beating beating({1000ms, 60000ms});
  beating.start();
  ASSERT_TRUE(beating.awaitBeats(1));
  ASSERT_TRUE(beating.runUntil([&] { return !beating.replies.empty(); }, 5s));

  // Restarted in its pause: one new beat, then a single loop pausing.
  beating.start();
  ASSERT_TRUE(beating.awaitBeats(2));
  // The new loop beats at once and then pauses for 60 s, so a third beat in this half second would
  // be one too many.
  beating.runFor(500ms);
  EXPECT_EQ(beating.beats(), 2u);

  // Restarted during a beat: the beat is cancelled before the new loop's first beat goes out.
  testing::Reply slow = testing::Reply::json(R"({"agentId":"x","projects":[]})");
  // The answer would take 3 s, so the third beat is still in flight when the restart begins.
  slow.delayHead = 3000ms;
  beating.service.server().route("POST", kHeartbeatPath, slow);
  beating.start();
  ASSERT_TRUE(beating.awaitBeats(3));
  std::size_t tookTooLongBeforeNext = 0;
  // Spawned with a future so that the test can go on running the event loop. Blocking on the
  // future instead would hang, as this thread is the one that has to run the coroutine.
  auto restart = asio::co_spawn(beating.loop, beating.heartbeat.start(), asio::use_future);
  ASSERT_TRUE(beating.runUntil([&] { return restart.wait_for(0s) == std::future_status::ready; }, 5s));
  tookTooLongBeforeNext = beating.console.err().find("took too long") != std::string::npos;
  EXPECT_EQ(tookTooLongBeforeNext, 1u) << "the old beat ended before start returned";
  // The new loop may already have sent its first beat when the end of `start` is noticed, so both
  // three and four are right here.
  EXPECT_LE(beating.beats(), 4u);
  ASSERT_TRUE(beating.awaitBeats(4));
  beating.runFor(500ms);
  // The fourth beat ends at its 1 s limit at the latest and a 60 s pause follows, so a fifth would
  // mean that a second loop is running.
  EXPECT_EQ(beating.beats(), 4u);
}

}  // namespace
}  // namespace cairnfield::cli
