#pragma once
// Interrupt and terminate signals caught by the launcher and forwarded to its child.

#include <sys/types.h>

#include <semaphore.h>
#include <atomic>

namespace cairnfield::launcher {

// A queue with room for one signal number: a signal offered while one waits is dropped.
class SignalQueue {
 public:
  SignalQueue();
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Puts `signal` into the free slot, or drops it when the slot is taken; never blocks and is safe to call
  // from a signal handler. Returns whether it was queued.
  bool offer(int signal);
  // Waits until a signal is queued, then takes it out.
  int take();
  // Takes the queued signal out, or returns 0 when none waits.
  int tryTake();

 private:
  std::atomic<int> slot_{0};
  sem_t ready_;
};

// Catches SIGINT and SIGTERM into one process-wide queue while it lives; its end restores the dispositions that
// were in force before (stopping delivery to the queue), and signals caught earlier that were not relayed yet
// stay queued. The relay, once started, forwards every queued signal to the child until the process ends.
// One instance at a time per process.
class SignalRelay {
 public:
  // Subscribes the queue to SIGINT and SIGTERM: from now on they no longer end the launcher.
  SignalRelay();
  // Stops delivering signals to the queue.
  ~SignalRelay();
  SignalRelay(const SignalRelay&) = delete;
  SignalRelay& operator=(const SignalRelay&) = delete;

  // Starts the background task that sends each queued signal to `child` for as long as the child exists.
  void start(pid_t child);
  // Marks the child as ended, once it has become a zombie and before it is reaped, so that its pid is never
  // signalled after it may have been reused.
  void childEnded();
};

}  // namespace cairnfield::launcher
