#pragma once
// A one-shot completion on the event loop: once set, every waiter resumes, and later waits
// finish at once. It never fails; a waiter whose own wait is cancelled gets the cancellation.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace cairnfield {

class Completion {
 public:
  explicit Completion(const boost::asio::any_io_executor& executor)
      : timer_(executor, boost::asio::steady_timer::time_point::max()) {}

  // Marks the completion finished and wakes every waiter (they resume in later loop steps).
  void set() {
    done_ = true;
    timer_.cancel();
  }

  bool done() const { return done_; }

  // Finishes once `set` has been called.
  boost::asio::awaitable<void> wait() {
    while (!done_) {
      auto [error] = co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      // The timer never expires; an abort either comes from `set` or from the waiter's own
      // cancellation, which passes through.
      if (!done_ && error == boost::asio::error::operation_aborted) {
        throw boost::system::system_error(error);
      }
    }
  }

 private:
  boost::asio::steady_timer timer_;
  bool done_ = false;
};

}  // namespace cairnfield
