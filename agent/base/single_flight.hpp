#pragma once
// Joins the callers that ask for the same thing while it is under way, such as two hundred
// projects of one code host connection that all need a Git token at the start of a pass: the
// first caller's task runs, and every caller that asks under the same key before it ends gets
// its outcome, value or error. Lives on the agent's single event loop, so it needs no locks.

#include "agent/base/completion.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace cairnfield {

template <class T>
class SingleFlight {
 public:
  // The outcome of `task` (a callable returning awaitable<T>) run under `key`, or of the task
  // already running under it. The task runs in the first caller's coroutine.
  template <class Task>
  boost::asio::awaitable<T> run(const std::string& key, Task task) {
    if (const auto running = flights_.find(key); running != flights_.end()) {
      const std::shared_ptr<Flight> flight = running->second;
      co_await flight->done.wait();
      if (flight->error) std::rethrow_exception(flight->error);
      co_return *flight->value;
    }
    const auto flight = std::make_shared<Flight>(co_await boost::asio::this_coro::executor);
    flights_.emplace(key, flight);
    try {
      flight->value.emplace(co_await task());
    } catch (...) {
      flight->error = std::current_exception();
    }
    flights_.erase(key);
    flight->done.set();
    if (flight->error) std::rethrow_exception(flight->error);
    co_return *flight->value;
  }

  // True while a task runs under `key`.
  bool isRunning(const std::string& key) const { return flights_.contains(key); }

 private:
  struct Flight {
    explicit Flight(const boost::asio::any_io_executor& executor) : done(executor) {}
    Completion done;
    std::optional<T> value;
    std::exception_ptr error;
  };

  std::map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace cairnfield
