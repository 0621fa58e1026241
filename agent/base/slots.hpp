#pragma once
// A fixed number of slots shared by the tasks of one event loop, such as the Git processes the
// agent runs at once. A task takes a slot before its work and holds it in a Lease until it is
// done; tasks that find every slot taken wait in the order they came. Lives on the agent's single
// event loop, so it needs no locks.

#include "agent/base/cancel_signal.hpp"
#include "agent/base/completion.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <utility>

namespace cairnfield {

class Slots {
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor) : granted(executor) {}
    Completion granted;
  };

  struct State {
    explicit State(std::size_t count) : capacity(count) {}
    std::size_t capacity;
    std::size_t taken = 0;
    std::list<std::shared_ptr<Waiter>> waiting;

    // Hands a freed slot to the longest waiter, or counts it free.
    void giveBack() {
      if (waiting.empty()) {
        --taken;
        return;
      }
      const std::shared_ptr<Waiter> next = waiting.front();
      waiting.pop_front();
      next->granted.set();
    }
  };

 public:
  // One slot held; dropping the lease gives it back.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::exchange(other.state_, nullptr);
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    // Gives the slot back now.
    void release() {
      if (const std::shared_ptr<State> state = std::exchange(state_, nullptr)) state->giveBack();
    }

   private:
    friend class Slots;
    explicit Lease(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // `count` slots (at least one).
  explicit Slots(std::size_t count) : state_(std::make_shared<State>(count == 0 ? 1 : count)) {}

  // A slot: at once when one is free, else once the tasks that came earlier have had theirs and
  // one is given back. A cancel request while waiting throws OperationCancelled and takes no
  // slot; so does a cancellation of the waiting coroutine itself (passed through as it came).
  boost::asio::awaitable<Lease> take(std::optional<CancelSignal> cancel = std::nullopt) {
    const std::shared_ptr<State> state = state_;
    if (cancel && cancel->cancelled()) throw OperationCancelled();
    if (state->taken < state->capacity && state->waiting.empty()) {
      ++state->taken;
      co_return Lease(state);
    }
    auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
    state->waiting.push_back(waiter);
    const auto entry = std::prev(state->waiting.end());
    bool cancelled = false;
    CancelSignal::Subscription subscription;
    if (cancel) {
      subscription = cancel->onCancel([&cancelled, state, waiter, entry] {
        if (waiter->granted.done()) return;
        cancelled = true;
        state->waiting.erase(entry);
        waiter->granted.set();
      });
    }
    try {
      co_await waiter->granted.wait();
    } catch (...) {
      // The waiting coroutine itself was cancelled: leave the queue, or give back a slot that
      // was handed over meanwhile.
      subscription.reset();
      if (waiter->granted.done()) {
        state->giveBack();
      } else {
        state->waiting.erase(entry);
      }
      throw;
    }
    subscription.reset();
    if (cancelled) throw OperationCancelled();
    co_return Lease(state);
  }

  // How many slots there are.
  std::size_t capacity() const { return state_->capacity; }
  // How many slots are held now.
  std::size_t taken() const { return state_->taken; }
  // How many tasks wait for a slot now.
  std::size_t waiting() const { return state_->waiting.size(); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace cairnfield
