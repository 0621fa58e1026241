/*
 * Exercises the one-slot signal queue through direct calls, without raising any real signal.
 */
#include "launcher/signal_relay.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace cairnfield::launcher {
namespace {

TEST(SignalQueue, HoldsOneSignalAndDropsTheRest) {
  SignalQueue queue;
  EXPECT_EQ(queue.tryTake(), 0);
  EXPECT_TRUE(queue.offer(SIGINT));
  EXPECT_FALSE(queue.offer(SIGTERM));
  EXPECT_EQ(queue.take(), SIGINT);
  // The dropped offer must not have posted the semaphore, or a wake-up without a signal would be
  // left over.
  EXPECT_EQ(queue.tryTake(), 0);
  EXPECT_TRUE(queue.offer(SIGTERM));
  EXPECT_EQ(queue.tryTake(), SIGTERM);
}

TEST(SignalQueue, TakeWaitsForTheNextSignal) {
  SignalQueue queue;
  // A deferred task would never report a timeout, so a real thread is forced.
  auto taken = std::async(std::launch::async, [&queue] { return queue.take(); });
  EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  queue.offer(SIGTERM);
  ASSERT_EQ(taken.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(taken.get(), SIGTERM);
}

}  // namespace
}  // namespace cairnfield::launcher
