#include "agent/base/deadline.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>

namespace cairnfield {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineTest, FiresItsSignalOnceTheLimitHasPassed) {
  boost::asio::io_context loop;
  // Before the count starts: the time to the signal is at least the limit from here.
  const auto armed = std::chrono::steady_clock::now();
  Deadline deadline(loop.get_executor(), 50ms);
  int fired = 0;
  std::chrono::steady_clock::time_point firedAt;
  auto subscription = deadline.signal().onCancel([&] {
    ++fired;
    firedAt = std::chrono::steady_clock::now();
  });
  EXPECT_FALSE(deadline.expired());
  EXPECT_FALSE(deadline.signal().cancelled());
  loop.run_for(5s);
  EXPECT_EQ(fired, 1);
  EXPECT_GE(firedAt - armed, 50ms);
  EXPECT_TRUE(deadline.expired());
  EXPECT_TRUE(deadline.signal().cancelled());
}

TEST(DeadlineTest, StoppedDroppedOrOtherwiseCancelledDeadlinesDoNotExpire) {
  boost::asio::io_context loop;
  Deadline stopped(loop.get_executor(), 10ms);
  stopped.stop();

  std::optional<Deadline> dropped(std::in_place, loop.get_executor(), 10ms);
  const CancelSignal droppedSignal = dropped->signal();
  dropped.reset();

  // A caller's cancel request, linked into the deadline's signal, is no timeout.
  Deadline linked(loop.get_executor(), 10ms);
  linked.signal().cancel();

  loop.run_for(100ms);
  EXPECT_FALSE(stopped.expired());
  EXPECT_FALSE(stopped.signal().cancelled());
  EXPECT_FALSE(droppedSignal.cancelled());
  EXPECT_FALSE(linked.expired());
  EXPECT_TRUE(linked.signal().cancelled());
}

}  // namespace
}  // namespace cairnfield
