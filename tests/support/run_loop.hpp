#pragma once
// Runs one coroutine test on a fresh event loop with a hard deadline.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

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

}  // namespace cairnfield::testing
