/*
 * Drives KeyedRunner on a real event loop and observes order, overlap and the busy state of keys.
 * Each test body is a coroutine handed to runLoop; it queues tasks through run, keeps the returned
 * awaitables and awaits them later, so several tasks can be pending at once. Short pauses inside
 * the tasks give others the chance to overlap. Where a test expects a key to be free again, it
 * first lets the loop take one more step, because the runner signals the outcome before it
 * releases the key.
 */
#include "agent/base/keyed_runner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/base/pause_for.hpp"
#include "tests/support/run_loop.hpp"

namespace cairnfield {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::runLoop;

TEST(KeyedRunner, UnusedKeyIsFreeAndQueuedKeyIsBusyBeforeTheTaskStarts) {
  runLoop([](asio::io_context& loop) -> asio::awaitable<void> {
    KeyedRunner runner(loop.get_executor());
    EXPECT_FALSE(runner.isBusy("a"));
    bool started = false;
    // The key is taken inside run itself, while the task waits for a later loop step; the two
    // checks that follow hold because nothing has been awaited in between.
    auto pending = runner.run("a", [&]() -> asio::awaitable<int> {
      started = true;
      co_return 7;
    });
    EXPECT_TRUE(runner.isBusy("a"));
    EXPECT_FALSE(started) << "a task must never start inside run";
    EXPECT_EQ(co_await std::move(pending), 7);
    // Once the pending loop step has finished, the key is free.
    co_await asio::post(loop, asio::use_awaitable);
    EXPECT_FALSE(runner.isBusy("a"));
  });
}

TEST(KeyedRunner, TasksUnderOneKeyRunInOrderWithoutOverlapAndAFailureDoesNotBreakTheChain) {
  runLoop([](asio::io_context& loop) -> asio::awaitable<void> {
    KeyedRunner runner(loop.get_executor());
    std::vector<std::string> events;
    int running = 0;
    auto task = [&](std::string name, bool fail) {
      // `name` and `fail` are copied, since they are parameters of the outer lambda and gone once
      // it returns; the counters and the event list live in the test body and are shared by
      // reference.
      return [&, name, fail]() -> asio::awaitable<std::string> {
        EXPECT_EQ(running, 0) << name << " overlapped another task";
        ++running;
        events.push_back("start " + name);
        // Suspending here hands control back to the loop; without it each task would run through
        // in one go and an overlap could not show.
        co_await pauseFor(20ms);
        events.push_back("end " + name);
        --running;
        // Thrown after the count has been lowered, so the failing task does not make the third one
        // look like an overlap.
        if (fail) throw std::runtime_error(name + " failed");
        co_return name;
      };
    };
    auto first = runner.run("k", task("one", false));
    auto second = runner.run("k", task("two", true));
    auto third = runner.run("k", task("three", false));

    EXPECT_EQ(co_await std::move(first), "one");
    EXPECT_TRUE(runner.isBusy("k")) << "later tasks keep the key busy";
    try {
      // The error of a task comes out where its own outcome is awaited; the tasks before and after
      // it are not affected.
      co_await std::move(second);
      ADD_FAILURE() << "the second caller must receive its error";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "two failed");
    }
    EXPECT_TRUE(runner.isBusy("k"));
    EXPECT_EQ(co_await std::move(third), "three");
    co_await asio::post(loop, asio::use_awaitable);
    EXPECT_FALSE(runner.isBusy("k"));
    EXPECT_EQ(events,
              (std::vector<std::string>{"start one", "end one", "start two", "end two", "start three", "end three"}));
  });
}

TEST(KeyedRunner, TaskQueuedWhileAnotherRunsKeepsTheKeyWhenTheEarlierOneFinishes) {
  runLoop([](asio::io_context& loop) -> asio::awaitable<void> {
    KeyedRunner runner(loop.get_executor());
    auto first = runner.run("k", []() -> asio::awaitable<void> { co_await pauseFor(10ms); });
    co_await pauseFor(5ms);  // the first task is running now
    // Timeline: the first task ends at about 10 ms, the second runs from there to about 40 ms, and
    // the check comes at about 15 ms. By then the first has done its clean-up, which must leave
    // the key alone because the entry now belongs to the second.
    auto second = runner.run("k", []() -> asio::awaitable<void> { co_await pauseFor(30ms); });
    co_await std::move(first);
    co_await pauseFor(5ms);
    EXPECT_TRUE(runner.isBusy("k"));
    co_await std::move(second);
    co_await asio::post(loop, asio::use_awaitable);
    EXPECT_FALSE(runner.isBusy("k"));
  });
}

TEST(KeyedRunner, TasksUnderDifferentKeysOverlap) {
  runLoop([](asio::io_context& loop) -> asio::awaitable<void> {
    KeyedRunner runner(loop.get_executor());
    int running = 0;
    int mostAtOnce = 0;
    auto task = [&]() -> asio::awaitable<void> {
      // Keeps the highest count seen. If the two keys ran one after the other it would stay at 1;
      // it reaches 2 only when the second task starts during the pause of the first.
      mostAtOnce = std::max(mostAtOnce, ++running);
      co_await pauseFor(20ms);
      --running;
    };
    auto a = runner.run("a", task);
    auto b = runner.run("b", task);
    co_await std::move(a);
    co_await std::move(b);
    EXPECT_EQ(mostAtOnce, 2);
  });
}

TEST(KeyedRunner, TaskRunsWhenItsOutcomeIsNeverAwaited) {
  runLoop([](asio::io_context& loop) -> asio::awaitable<void> {
    KeyedRunner runner(loop.get_executor());
    bool ran = false;
    {
      // The awaitable is destroyed at the end of this block without being awaited. The task is
      // held by the runner's own coroutine, so it still runs.
      auto ignored = runner.run("k", [&]() -> asio::awaitable<void> {
        ran = true;
        co_return;
      });
    }
    // A second task under the same key serves as the wait: it can finish only after the ignored
    // one has.
    co_await runner.run("k", []() -> asio::awaitable<void> { co_return; });
    EXPECT_TRUE(ran);
  });
}

}  // namespace
}  // namespace cairnfield
