/*
 * Starts several coroutines on one loop that ask for the same keys at overlapping times, and
 * checks that the callers under a key get the outcome of its first task, whether value or error. A
 * counter raised inside the tasks tells how many really ran.
 */
#include "agent/base/single_flight.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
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

TEST(SingleFlight, CallersUnderOneKeyShareOneRunAndItsOutcomeOthersRunApart) {
  runLoop([](asio::io_context& loop) -> asio::awaitable<void> {
    SingleFlight<std::string> flights;
    int runs = 0;
    const auto task = [&](std::string value, bool fail) {
      // The value and the flag are copied because the returned callable outlives this call; the
      // counter is shared by reference so that all runs add to it.
      return [&runs, value, fail]() -> asio::awaitable<std::string> {
        ++runs;
        co_await pauseFor(10ms);
        if (fail) throw std::runtime_error("no " + value);
        co_return value;
      };
    };
    std::vector<std::string> outcomes;
    const auto ask = [&](std::string key, std::string value, bool fail) {
      asio::co_spawn(
          loop,
          [&, key, value, fail]() -> asio::awaitable<void> {
            try {
              outcomes.push_back(key + "=" + co_await flights.run(key, task(value, fail)));
            } catch (const std::runtime_error& error) {
              outcomes.push_back(key + ": " + error.what());
            }
          },
          asio::detached);
    };
    ask("a", "first", false);
    ask("a", "second", false);
    ask("b", "third", true);
    ask("b", "fourth", false);
    // Longer than the 10 ms of a task, so that all four callers are done before the checks; they
    // write to locals of this coroutine.
    co_await pauseFor(30ms);
    EXPECT_EQ(runs, 2);
    // Sorted because the order in which callers resume is not what this test is about.
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"a=first", "a=first", "b: no third", "b: no third"}));
    // Once a run has ended, the next call under its key runs again.
    EXPECT_FALSE(flights.isRunning("a"));
    EXPECT_EQ(co_await flights.run("a", task("fifth", false)), "fifth");
    EXPECT_EQ(runs, 3);
  });
}

}  // namespace
}  // namespace cairnfield
