/*
 * Checks the order, count and timing of a cancel signal's callbacks, across copies that share one
 * state.
 */
#include "agent/base/cancel_signal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cairnfield {
namespace {

TEST(CancelSignal, RunsLiveCallbacksOnceInOrderAndLateOnesAtOnce) {
  CancelSignal signal;
  std::string calls;
  auto first = signal.onCancel([&] { calls += "1"; });
  {
    // The subscription ends with this block, so "x" must not show up in the calls.
    auto dropped = signal.onCancel([&] { calls += "x"; });
  }
  CancelSignal copy = signal;
  auto second = copy.onCancel([&] { calls += "2"; });
  EXPECT_FALSE(signal.cancelled());

  copy.cancel();
  signal.cancel();
  EXPECT_EQ(calls, "12");
  EXPECT_TRUE(signal.cancelled());

  auto late = signal.onCancel([&] { calls += "3"; });
  EXPECT_EQ(calls, "123");
}

TEST(CancelSignal, CallbackMayDropItsOwnSubscription) {
  CancelSignal signal;
  CancelSignal::Subscription self;
  int calls = 0;
  self = signal.onCancel([&] {
    ++calls;
    // The cancelled flag is already set here, so reset erases nothing from the list.
    self.reset();
  });
  signal.cancel();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace cairnfield
