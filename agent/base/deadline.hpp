#pragma once
// A time limit on an operation: a cancel signal that fires once the limit has passed. The
// operation watches the signal as it watches any cancel request; the one who set the limit
// asks `expired` to tell a timeout from another cancellation. This is the agent's one way to
// bound an operation in time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

#include "agent/base/cancel_signal.hpp"

namespace cairnfield {

class Deadline {
 public:
  // Starts counting `limit` on `executor`'s event loop.
  Deadline(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration limit);
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  // Stops the count.
  ~Deadline();

  // The signal that fires when the limit passes. It is an ordinary cancel signal: others may
  // fire it too (a caller's own cancel request linked to it), which `expired` tells apart.
  CancelSignal signal() const;

  // True once the limit has passed and fired the signal; false when the signal had fired
  // already for another reason, or the count was stopped first.
  bool expired() const;

  // Stops the count: the signal no longer fires because of time.
  void stop();

 private:
  struct State {
    CancelSignal signal;
    bool expired = false;
    bool stopped = false;
  };

  std::shared_ptr<State> state_;
  boost::asio::steady_timer timer_;
};

}  // namespace cairnfield
