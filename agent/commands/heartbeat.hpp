#pragma once
// The daemon's heartbeat: every minute the agent tells the service that it is alive, and the
// service's reply, the projects assigned to this machine, goes to the reconciler. One loop runs at
// a time; a beat has a time limit of its own, and the pause between beats ends early when the loop
// is stopped.

#include "agent/base/cancel_signal.hpp"
#include "agent/base/process_exit.hpp"
#include "agent/log/logger.hpp"
#include "agent/platform/platform.hpp"
#include "agent/records/heartbeat_records.hpp"
#include "agent/service/api_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace cairnfield::cli {

// The limit on one whole beat, and the pause after each beat.
inline constexpr std::chrono::milliseconds kBeatLimit{10000};
inline constexpr std::chrono::milliseconds kBeatPause{60000};

struct HeartbeatTimings {
  std::chrono::milliseconds limit = kBeatLimit;
  std::chrono::milliseconds pause = kBeatPause;
};

class Heartbeat {
 public:
  // Takes a reply that the service sent; a failure counts as a failed beat.
  using ReplyHandler = std::function<void(const records::HeartbeatReply&)>;

  // Beats go through `api` with the agent token and describe `platform`; replies go to
  // `onReply`; messages to `logger` (the main logger). A beat that meets a condition that ends the
  // agent (no agent.json) calls `onFatal` with its status. `api` must outlive the loop.
  Heartbeat(boost::asio::any_io_executor executor, ApiClient& api, host::Platform platform, log::Logger logger,
            ReplyHandler onReply, FatalHandler onFatal, HeartbeatTimings timings = {});
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;
  // Stops the loop; a loop still running must not outlive the object (see loopRunning).
  ~Heartbeat();

  // Stops a running loop, waits until it has ended and launches a new one, whose first beat
  // goes out at once. Not to be called again before it has returned.
  boost::asio::awaitable<void> start();

  // Marks the loop stopped and cancels it: its pause, and a beat in flight. Returns at once.
  void stop();

  // True while a loop task has not ended yet.
  bool loopRunning() const;

  // One beat: the heartbeat request, then the reply to the handler. Never fails: a failure is
  // logged, as "took too long" when `signal` was cancelled before it failed. Only a FatalError
  // (the machine is not registered) passes.
  boost::asio::awaitable<void> sendHeartbeat(CancelSignal signal);

 private:
  struct LoopTask;

  boost::asio::awaitable<void> loop(CancelSignal signal, std::shared_ptr<LoopTask> task);
  // One beat under the loop's limit, cancelled with `loopSignal` too; a FatalError passes.
  boost::asio::awaitable<void> beatOnce(CancelSignal loopSignal);

  boost::asio::any_io_executor executor_;
  ApiClient& api_;
  host::Platform platform_;
  log::Logger logger_;
  ReplyHandler onReply_;
  FatalHandler onFatal_;
  HeartbeatTimings timings_;
  bool running_ = false;
  std::optional<CancelSignal> loopCancel_;
  std::shared_ptr<LoopTask> loopTask_;
};

}  // namespace cairnfield::cli
