#pragma once
// A cancel request that many operations can watch, such as a heartbeat's time limit that
// stops its HTTP request. Copies share one state. Everything runs on the event loop thread.

#include <functional>
#include <list>
#include <memory>
#include <stdexcept>

namespace cairnfield {

// Thrown by an operation that stopped because its cancel signal fired. Callers let it pass
// through unchanged, or map it to their own outcome where they document so.
class OperationCancelled : public std::runtime_error {
 public:
  OperationCancelled() : std::runtime_error("operation was canceled") {}
};

class CancelSignal {
 public:
  // Keeps a callback registered; dropping it unregisters the callback.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept {
      reset();
      state_ = std::move(other.state_);
      entry_ = other.entry_;
      return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }

    // Unregisters the callback now.
    void reset();

   private:
    friend class CancelSignal;
    std::weak_ptr<struct CancelSignalState> state_;
    std::list<std::function<void()>>::iterator entry_;
  };

  CancelSignal();

  // Requests cancellation: every registered callback runs once, in registration order.
  // Later calls do nothing.
  void cancel();

  // True once cancel has been called.
  bool cancelled() const;

  // Registers `callback` to run on cancellation; when the signal is already cancelled it runs
  // at once, before onCancel returns.
  [[nodiscard]] Subscription onCancel(std::function<void()> callback) const;

 private:
  std::shared_ptr<struct CancelSignalState> state_;
};

struct CancelSignalState {
  bool cancelled = false;
  std::list<std::function<void()>> callbacks;
};

inline CancelSignal::CancelSignal() : state_(std::make_shared<CancelSignalState>()) {}

inline bool CancelSignal::cancelled() const { return state_->cancelled; }

inline void CancelSignal::cancel() {
  if (state_->cancelled) return;
  state_->cancelled = true;
  // Callbacks may drop their own subscriptions while running: take them out first.
  auto callbacks = std::move(state_->callbacks);
  state_->callbacks.clear();
  for (auto& callback : callbacks) callback();
}

inline CancelSignal::Subscription CancelSignal::onCancel(std::function<void()> callback) const {
  Subscription subscription;
  if (state_->cancelled) {
    callback();
    return subscription;
  }
  state_->callbacks.push_back(std::move(callback));
  subscription.state_ = state_;
  subscription.entry_ = std::prev(state_->callbacks.end());
  return subscription;
}

inline void CancelSignal::Subscription::reset() {
  if (auto state = state_.lock(); state && !state->cancelled) state->callbacks.erase(entry_);
  state_.reset();
}

}  // namespace cairnfield
