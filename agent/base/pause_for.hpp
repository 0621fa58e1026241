#pragma once
// The agent's two ways to wait on the event loop: a pause, and a poll that asks a question at
// intervals until it is answered yes or its time is up. Both end early on a cancel signal.
//
// An ended pause returns normally, also when the signal cut it short: a pause holds no result
// that a cancellation could spoil, and its callers (the heartbeat loop) look at the signal next.
// A poll whose signal fires throws OperationCancelled instead, since false would claim that the
// time ran out. A cancellation of the waiting coroutine itself (Asio's own, per operation) passes
// through either as the system error it came as.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

#include "agent/base/cancel_signal.hpp"

namespace cairnfield {

// The question a poll asks; true ends the poll. Its failures pass through the poll unchanged.
using PollPredicate = std::function<boost::asio::awaitable<bool>()>;
// The length of the next pause of a poll, asked before each one: a poll may back off, or follow
// what the predicate has learned.
using PollIntervals = std::function<std::chrono::steady_clock::duration()>;

// Waits `duration` on the current coroutine's executor, or less when `signal` fires meanwhile;
// not at all when it has fired already. The default signal is one that nobody fires.
boost::asio::awaitable<void> pauseFor(std::chrono::steady_clock::duration duration, CancelSignal signal = {});

// Pauses one interval, then asks `predicate`, until it answers true (returns true) or `limit` has
// passed since the poll began (returns false). The limit is looked at before each pause: no pause
// begins once it has passed, none at all when it is zero, and the last answer may come up to one
// interval (and the predicate's own time) after it. Throws OperationCancelled when `signal` fires
// before an answer of true; a predicate that is running then is not interrupted.
boost::asio::awaitable<bool> pollUntil(PollPredicate predicate, std::chrono::steady_clock::duration limit,
                                       PollIntervals intervals, CancelSignal signal = {});
// The same with pauses of one length.
boost::asio::awaitable<bool> pollUntil(PollPredicate predicate, std::chrono::steady_clock::duration limit,
                                       std::chrono::steady_clock::duration interval, CancelSignal signal = {});

}  // namespace cairnfield
