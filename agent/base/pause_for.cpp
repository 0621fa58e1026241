/*
 * Suspends a coroutine on a steady timer that a cancel signal can cut short, and builds a poll
 * loop out of such pauses. Each round of the loop checks the signal and the limit, pauses, checks
 * the signal again and only then asks the predicate. The overload with one fixed interval wraps it
 * in a function and hands over to the general loop.
 */
#include "agent/base/pause_for.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <utility>

namespace cairnfield {

namespace asio = boost::asio;

asio::awaitable<void> pauseFor(std::chrono::steady_clock::duration duration, CancelSignal signal) {
  if (signal.cancelled()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  // Declared after the timer so that it is destroyed before it: the callback holds a reference to
  // the timer.
  const CancelSignal::Subscription wake = signal.onCancel([&timer] { timer.cancel(); });
  const auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // An abort that the signal did not cause is the cancellation of this coroutine itself.
  if (error && !signal.cancelled()) throw boost::system::system_error(error);
}

asio::awaitable<bool> pollUntil(PollPredicate predicate, std::chrono::steady_clock::duration limit,
                                PollIntervals intervals, CancelSignal signal) {
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    if (signal.cancelled()) throw OperationCancelled();
    if (std::chrono::steady_clock::now() - started >= limit) co_return false;
    co_await pauseFor(intervals(), signal);
    // A pause cut short by the signal returns normally, so without this second look the predicate
    // would be asked once more after a cancel.
    if (signal.cancelled()) throw OperationCancelled();
    if (co_await predicate()) co_return true;
  }
}

asio::awaitable<bool> pollUntil(PollPredicate predicate, std::chrono::steady_clock::duration limit,
                                std::chrono::steady_clock::duration interval, CancelSignal signal) {
  PollIntervals intervals = [interval] { return interval; };
  co_return co_await pollUntil(std::move(predicate), limit, std::move(intervals), std::move(signal));
}

}  // namespace cairnfield
