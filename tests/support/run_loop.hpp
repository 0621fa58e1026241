#pragma once
// Runs one coroutine test on a fresh event loop with a hard deadline.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

namespace cairnfield::testing {

// Calls `make(loop)` for the root awaitable, runs the loop until it finishes or `limit`
// passes, and returns its result (rethrowing its error). Passing the deadline is an error.
template <class Make>
auto runLoop(Make make, std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  boost::asio::io_context loop;
  auto result = boost::asio::co_spawn(loop, make(loop), boost::asio::use_future);
  loop.run_for(limit);
  if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::runtime_error("test coroutine did not finish before its deadline");
  }
  return result.get();
}

// Runs `loop` (restarting it when it runs dry) until `done` holds or `limit` passes; true when
// `done` holds. For tests that keep one loop across many steps. `done` is asked again after each
// step of the loop; with `askEvery`, only once the loop has run that long since the last no: for
// questions that do work of their own, such as a request to a server that is still starting, which
// asked without a pause would keep a processor busy and slow that server down.
inline bool runUntil(boost::asio::io_context& loop, const std::function<bool()>& done, std::chrono::milliseconds limit,
                     std::chrono::milliseconds askEvery = std::chrono::milliseconds(0)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto nextAsk = std::min(deadline, now + askEvery);
    do {
      if (loop.stopped()) loop.restart();
      if (loop.run_one_for(std::chrono::milliseconds(20)) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } while (std::chrono::steady_clock::now() < nextAsk);
  }
  return true;
}

// Runs `task` on `loop` to its end and returns its result (rethrowing its error); passing `limit`
// is an error.
template <class T>
T runTask(boost::asio::io_context& loop, boost::asio::awaitable<T> task, std::chrono::milliseconds limit) {
  auto result = boost::asio::co_spawn(loop, std::move(task), boost::asio::use_future);
  if (!runUntil(
          loop, [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, limit)) {
    throw std::runtime_error("the task did not finish before its deadline");
  }
  return result.get();
}

}  // namespace cairnfield::testing
