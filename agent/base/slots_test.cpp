/*
 * Sends more tasks at a set of slots than it can serve at once, and checks the limit, the order of
 * service and what a cancelled waiter leaves behind. Short pauses give the spawned coroutines time
 * to run up to their next wait before the counts are read.
 */
#include "agent/base/slots.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "agent/base/pause_for.hpp"
#include "tests/support/run_loop.hpp"

namespace cairnfield {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::runLoop;

TEST(Slots, NeverMoreHoldersThanSlotsAndWaitersGoInTheOrderTheyCame) {
  runLoop([](asio::io_context& loop) -> asio::awaitable<void> {
    Slots slots(3);
    int holding = 0;
    int most = 0;
    int finished = 0;
    std::vector<int> order;
    for (int task = 0; task < 10; ++task) {
      asio::co_spawn(
          loop,
          [&, task]() -> asio::awaitable<void> {
            Slots::Lease lease = co_await slots.take();
            order.push_back(task);
            // Counted right after the slot is granted, so the maximum would pass 3 if a fourth
            // task ever got in.
            most = std::max(most, ++holding);
            co_await pauseFor(5ms);
            // Lowered before the lease is dropped at the end of the scope, so the next holder
            // never finds this one still counted.
            --holding;
            ++finished;
          },
          asio::detached);
    }
    while (finished < 10) co_await pauseFor(5ms);
    EXPECT_EQ(most, 3);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(slots.taken(), 0u);
    EXPECT_EQ(slots.waiting(), 0u);
  });
}

TEST(Slots, ACancelledWaiterLeavesTheQueueAndTakesNoSlot) {
  runLoop([](asio::io_context& loop) -> asio::awaitable<void> {
    Slots slots(1);
    // Takes the only slot, so that both coroutines started below have to queue.
    Slots::Lease held = co_await slots.take();
    CancelSignal cancel;
    std::string outcome;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          try {
            Slots::Lease lease = co_await slots.take(cancel);
            outcome = "granted";
          } catch (const OperationCancelled&) {
            outcome = "cancelled";
          }
        },
        asio::detached);
    bool lastGranted = false;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          Slots::Lease lease = co_await slots.take();
          lastGranted = true;
        },
        asio::detached);
    co_await pauseFor(5ms);
    EXPECT_EQ(slots.waiting(), 2u);
    cancel.cancel();
    co_await pauseFor(5ms);
    EXPECT_EQ(outcome, "cancelled");
    EXPECT_EQ(slots.waiting(), 1u);
    EXPECT_FALSE(lastGranted);
    // The freed slot goes to the waiter behind the cancelled one.
    held.release();
    co_await pauseFor(5ms);
    EXPECT_TRUE(lastGranted);
    // The last waiter's lease ended with its coroutine, which gave the slot back with nobody left
    // in the queue.
    EXPECT_EQ(slots.taken(), 0u);
    // A signal that has fired already refuses at once.
    bool refused = false;
    // The slot is free at this point, so the refusal can only come from the signal.
    try {
      co_await slots.take(cancel);
    } catch (const OperationCancelled&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(slots.taken(), 0u);
  });
}

}  // namespace
}  // namespace cairnfield
