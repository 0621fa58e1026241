#include "launcher/signal_relay.hpp"

#include <signal.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

namespace cairnfield::launcher {
namespace {

constexpr int kRelayedSignals[] = {SIGINT, SIGTERM};

// Shared with the signal handler and the relay thread for the rest of the process's life: never destroyed.
struct RelayState {
  SignalQueue queue;
  std::mutex childMutex;
  pid_t child = 0;  // 0 while no child runs or after it ended
  struct sigaction previous[2]{};
};

RelayState& relayState() {
  static RelayState* state = new RelayState();
  return *state;
}

RelayState* gHandlerState = nullptr;

void onSignal(int signal) {
  const int savedErrno = errno;
  gHandlerState->queue.offer(signal);
  errno = savedErrno;
}

void relayLoop(RelayState* state) {
  while (true) {
    const int signal = state->queue.take();
    std::lock_guard lock(state->childMutex);
    // The outcome of the send does not matter: the child may just be ending.
    if (state->child > 0) ::kill(state->child, signal);
  }
}

}  // namespace

SignalQueue::SignalQueue() {
  if (::sem_init(&ready_, 0, 0) != 0) throw std::system_error(errno, std::generic_category(), "sem_init");
}

SignalQueue::~SignalQueue() { ::sem_destroy(&ready_); }

bool SignalQueue::offer(int signal) {
  int empty = 0;
  if (!slot_.compare_exchange_strong(empty, signal)) return false;
  ::sem_post(&ready_);
  return true;
}

int SignalQueue::take() {
  while (true) {
    while (::sem_wait(&ready_) != 0) {
      // Only EINTR can end a wait on a valid semaphore.
    }
    const int signal = slot_.exchange(0);
    if (signal != 0) return signal;
  }
}

int SignalQueue::tryTake() {
  if (::sem_trywait(&ready_) != 0) return 0;
  return slot_.exchange(0);
}

SignalRelay::SignalRelay() {
  RelayState& state = relayState();
  gHandlerState = &state;
  struct sigaction action {};
  action.sa_handler = onSignal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kRelayedSignals); ++i) {
    ::sigaction(kRelayedSignals[i], &action, &state.previous[i]);
  }
}

SignalRelay::~SignalRelay() {
  RelayState& state = relayState();
  for (std::size_t i = 0; i < std::size(kRelayedSignals); ++i) {
    ::sigaction(kRelayedSignals[i], &state.previous[i], nullptr);
  }
}

void SignalRelay::start(pid_t child) {
  RelayState& state = relayState();
  {
    std::lock_guard lock(state.childMutex);
    state.child = child;
  }
  try {
    std::thread(relayLoop, &state).detach();
  } catch (const std::system_error&) {
    // Without a thread to spare the child still runs and is waited for; only the relay is lost.
  }
}

void SignalRelay::childEnded() {
  RelayState& state = relayState();
  std::lock_guard lock(state.childMutex);
  state.child = 0;
}

}  // namespace cairnfield::launcher
