#pragma once
// Runs asynchronous tasks one after another per key; tasks under different keys run
// independently. Lives on the agent's single event loop, so it needs no locks.

#include "agent/base/completion.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace cairnfield {

class KeyedRunner {
 public:
  explicit KeyedRunner(boost::asio::any_io_executor executor)
      : executor_(std::move(executor)), tails_(std::make_shared<Tails>()) {}

  // Queues `task` (a callable returning an awaitable) under `key` and returns the task's own
  // outcome: its value, or its error. The task starts at the earliest after the current step
  // of the event loop, and only once every task queued earlier under the key has finished.
  // The returned awaitable only waits: the task runs whether or not it is awaited, so a
  // caller that does not wait must let the task handle its own errors.
  template <class Task>
  auto run(std::string key, Task task) -> boost::asio::awaitable<typename std::invoke_result_t<Task>::value_type> {
    using T = typename std::invoke_result_t<Task>::value_type;
    auto outcome = std::make_shared<Outcome<T>>(executor_);
    std::shared_ptr<Completion> previous;
    if (auto it = tails_->find(key); it != tails_->end()) previous = it->second;
    auto tail = std::make_shared<Completion>(executor_);
    (*tails_)[key] = tail;
    boost::asio::co_spawn(executor_,
                          chain<T, Task>(tails_, std::move(key), std::move(previous), tail, outcome, std::move(task)),
                          boost::asio::detached);
    return awaitOutcome<T>(std::move(outcome));
  }

  // True while `key` has tasks queued or running.
  bool isBusy(const std::string& key) const { return tails_->contains(key); }

 private:
  using Tails = std::unordered_map<std::string, std::shared_ptr<Completion>>;

  template <class T>
  struct Outcome {
    explicit Outcome(const boost::asio::any_io_executor& executor) : done(executor) {}
    Completion done;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
  };

  template <class T, class Task>
  static boost::asio::awaitable<void> chain(std::shared_ptr<Tails> tails, std::string key,
                                            std::shared_ptr<Completion> previous, std::shared_ptr<Completion> tail,
                                            std::shared_ptr<Outcome<T>> outcome, Task task) {
    // co_spawn may enter the coroutine inline; a task must never start inside `run`.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    if (previous) co_await previous->wait();
    try {
      if constexpr (std::is_void_v<T>) {
        co_await task();
      } else {
        outcome->value.emplace(co_await task());
      }
    } catch (...) {
      outcome->error = std::current_exception();
    }
    outcome->done.set();
    tail->set();
    // Release the key unless a later task has queued behind this one meanwhile.
    if (auto it = tails->find(key); it != tails->end() && it->second == tail) tails->erase(it);
  }

  template <class T>
  static boost::asio::awaitable<T> awaitOutcome(std::shared_ptr<Outcome<T>> outcome) {
    co_await outcome->done.wait();
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*outcome->value);
  }

  boost::asio::any_io_executor executor_;
  std::shared_ptr<Tails> tails_;
};

}  // namespace cairnfield
