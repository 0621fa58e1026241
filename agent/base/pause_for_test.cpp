/*
 * Runs pauses and polls on a real event loop and checks how long they took, how often the
 * predicate was asked and how they ended. Most bounds are wide on purpose: the lower one shows
 * that a wait was not skipped, the upper one that a wait of many seconds was cut short. Results
 * that a coroutine does not return are written to locals outside it and checked once the loop has
 * ended.
 */
#include "agent/base/pause_for.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <vector>

#include "agent/base/deadline.hpp"
#include "tests/support/run_loop.hpp"

namespace cairnfield {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing::runLoop;

TEST(PauseFor, EndsAfterItsTimeOrAtItsSignalAndThenReturnsNormally) {
  const struct {
    const char* name;
    std::optional<steady_clock::duration> cancelAfter;  // none: nobody fires the signal
    steady_clock::duration least;
    steady_clock::duration most;
  } cases[] = {
      {"a signal that nobody fires", std::nullopt, 60ms, 1s},
      {"fires meanwhile", 30ms, 30ms, 1s},
      // Any signal cuts a pause of ten seconds short.
      {"fired already", 0ms, 0ms, 1s},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const auto took = runLoop([&](asio::io_context& loop) -> asio::awaitable<steady_clock::duration> {
      // Before the deadline starts counting: a lower bound holds only from there.
      const auto started = steady_clock::now();
      CancelSignal signal;
      // Declared outside the branch so that the deadline lives until the pause is over.
      std::optional<Deadline> cancel;
      // An empty optional neither equals 0ms nor is greater than it, so the row without a time
      // takes neither branch and keeps the default signal.
      if (testCase.cancelAfter == 0ms) signal.cancel();
      if (testCase.cancelAfter > 0ms) {
        cancel.emplace(loop.get_executor(), *testCase.cancelAfter);
        signal = cancel->signal();
      }
      // Only the row that nobody cancels waits its full 60 ms. The others ask for ten seconds, so
      // ending within one second shows that the signal ended them.
      co_await pauseFor(testCase.cancelAfter ? 10s : 60ms, signal);
      co_return steady_clock::now() - started;
    });
    EXPECT_GE(took, testCase.least);
    EXPECT_LT(took, testCase.most);
  }
}

TEST(PauseFor, AnAsioCancellationOfTheWaitingCoroutinePassesThrough) {
  asio::io_context loop;
  asio::cancellation_signal cancel;
  std::exception_ptr outcome;
  bool ended = false;
  // The slot is bound to the completion handler, which is how co_spawn learns where cancellation
  // of the whole coroutine comes from. No CancelSignal is involved here.
  asio::co_spawn(loop, pauseFor(10s), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error) {
                   outcome = error;
                   ended = true;
                 }));
  asio::steady_timer soon(loop, 20ms);
  // Terminal is the kind of cancellation that a coroutine started by co_spawn reacts to by
  // default. The 20 ms let the pause begin first.
  soon.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  // Returns as soon as no work is left. The bound of two seconds makes a pause that ignores the
  // cancellation fail the next assertion instead of running its ten seconds.
  loop.run_for(2s);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(outcome) << "a pause that nobody's signal cut short must not look finished";
  try {
    std::rethrow_exception(outcome);
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::operation_aborted);
  }
}

TEST(PollUntil, AnswersTrueAtTheFirstYesAndFalseOnceTheLimitHasPassed) {
  const struct {
    const char* name;
    int yesAt;  // the call that answers true; 0: none does
    steady_clock::duration limit;
    steady_clock::duration interval;
    bool result;
    int leastCalls;
    int mostCalls;
    steady_clock::duration least;
    steady_clock::duration most;
  } cases[] = {
      {"third answer is yes", 3, 10s, 20ms, true, 3, 3, 60ms, 1s},
      // Pauses that take longer than asked (a busy machine) leave room for fewer calls, never for
      // more: a pause begins at most every 20 ms, and none once 300 ms have passed.
      {"never yes", 0, 300ms, 20ms, false, 2, 15, 300ms, 2s},
      // A yes that is never asked for does not count; one pause would take ten seconds.
      {"zero limit", 1, 0ms, 10s, false, 0, 0, 0ms, 1s},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // The count and the time are kept outside the coroutine because it returns only the poll's
    // answer.
    int calls = 0;
    steady_clock::duration took{};
    const bool result = runLoop([&](asio::io_context&) -> asio::awaitable<bool> {
      const auto started = steady_clock::now();
      // The count is raised before it is compared, so calls are numbered from 1 and a yesAt of 0
      // matches none.
      const bool answer = co_await pollUntil([&]() -> asio::awaitable<bool> { co_return ++calls == testCase.yesAt; },
                                             testCase.limit, testCase.interval);
      took = steady_clock::now() - started;
      co_return answer;
    });
    EXPECT_EQ(result, testCase.result);
    EXPECT_GE(calls, testCase.leastCalls);
    // In the row that is never answered yes, pauses can begin at 0, 20 and so on up to 280 ms,
    // which makes 15 calls; at 300 ms the limit ends the poll.
    EXPECT_LE(calls, testCase.mostCalls);
    EXPECT_GE(took, testCase.least);
    EXPECT_LT(took, testCase.most);
  }
}

TEST(PollUntil, EachPauseTakesTheLengthThatTheIntervalsGiveBeforeIt) {
  std::vector<steady_clock::duration> askedAt;
  runLoop([&](asio::io_context&) -> asio::awaitable<void> {
    const auto started = steady_clock::now();
    // Far enough apart that a pause which a busy machine stretched is still told from a longer one.
    std::vector<steady_clock::duration> lengths{10ms, 300ms, 10ms};
    std::size_t next = 0;
    const bool answer = co_await pollUntil(
        [&]() -> asio::awaitable<bool> {
          // Recorded before the answer, so the size of the list is the number of this call and the
          // third call answers yes.
          askedAt.push_back(steady_clock::now() - started);
          co_return askedAt.size() == lengths.size();
        },
        10s, [&] { return lengths.at(next++); });
    EXPECT_TRUE(answer);
  });
  ASSERT_EQ(askedAt.size(), 3u);
  EXPECT_GE(askedAt[0], 10ms);
  // Staying under 300 ms shows that the first pause did not take the second length. The middle
  // pause is the longest, so a lower bound is enough for it.
  EXPECT_LT(askedAt[0], 300ms);
  EXPECT_GE(askedAt[1] - askedAt[0], 300ms);
  EXPECT_GE(askedAt[2] - askedAt[1], 10ms);
  EXPECT_LT(askedAt[2] - askedAt[1], 300ms);
}

TEST(PollUntil, ItsSignalEndsItWithOperationCancelledAtOnceOrDuringAPause) {
  // With 0 ms the poll finds the signal fired before its first pause; with 50 ms the signal
  // arrives in the middle of that pause.
  for (const steady_clock::duration cancelAfter : {steady_clock::duration(0ms), steady_clock::duration(50ms)}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(cancelAfter).count());
    int calls = 0;
    bool cancelled = false;
    steady_clock::duration took{};
    runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
      // Before the deadline starts counting: a lower bound holds only from there.
      const auto started = steady_clock::now();
      CancelSignal signal;
      std::optional<Deadline> cancel;
      if (cancelAfter == 0ms) {
        signal.cancel();
      } else {
        cancel.emplace(loop.get_executor(), cancelAfter);
        signal = cancel->signal();
      }
      try {
        // The count never falls below zero, so the predicate cannot end the poll. The first pause
        // alone would take 20 seconds, so a quick end can only come from the signal.
        co_await pollUntil([&]() -> asio::awaitable<bool> { co_return ++calls < 0; }, 10s, 20s, signal);
      } catch (const OperationCancelled&) {
        cancelled = true;
      }
      took = steady_clock::now() - started;
    });
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(calls, 0) << "a cancelled poll asks no more";
    EXPECT_GE(took, cancelAfter);
    EXPECT_LT(took, cancelAfter + 1s);
  }
}

}  // namespace
}  // namespace cairnfield
