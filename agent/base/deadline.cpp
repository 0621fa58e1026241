#include "agent/base/deadline.hpp"

namespace cairnfield {

Deadline::Deadline(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration limit)
    : state_(std::make_shared<State>()), timer_(executor, limit) {
  // The handler holds the state, not the deadline: an expiry already queued when the deadline
  // is stopped or dropped finds it stopped.
  timer_.async_wait([state = state_](const boost::system::error_code& error) {
    if (error || state->stopped || state->signal.cancelled()) return;
    state->expired = true;
    state->signal.cancel();
  });
}

Deadline::~Deadline() { stop(); }

CancelSignal Deadline::signal() const { return state_->signal; }

bool Deadline::expired() const { return state_->expired; }

void Deadline::stop() {
  state_->stopped = true;
  timer_.cancel();
}

}  // namespace cairnfield
