#include "agent/commands/heartbeat.hpp"

#include "agent/base/completion.hpp"
#include "agent/base/deadline.hpp"
#include "agent/base/pause_for.hpp"
#include "agent/http/http_error.hpp"
#include "agent/service/api_routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <utility>

namespace cairnfield::cli {

namespace asio = boost::asio;

// A launched loop: set once it has ended, which `start` waits for.
struct Heartbeat::LoopTask {
  explicit LoopTask(const asio::any_io_executor& executor) : ended(executor) {}
  Completion ended;
};

Heartbeat::Heartbeat(asio::any_io_executor executor, ApiClient& api, host::Platform platform, log::Logger logger,
                     ReplyHandler onReply, FatalHandler onFatal, HeartbeatTimings timings)
    : executor_(std::move(executor)),
      api_(api),
      platform_(std::move(platform)),
      logger_(std::move(logger)),
      onReply_(std::move(onReply)),
      onFatal_(std::move(onFatal)),
      timings_(timings) {}

Heartbeat::~Heartbeat() { stop(); }

bool Heartbeat::loopRunning() const { return loopTask_ && !loopTask_->ended.done(); }

void Heartbeat::stop() {
  running_ = false;
  if (loopCancel_) loopCancel_->cancel();
}

asio::awaitable<void> Heartbeat::start() {
  stop();
  // The copy keeps the earlier loop's task alive while its end is awaited.
  if (const std::shared_ptr<LoopTask> previous = loopTask_) co_await previous->ended.wait();
  running_ = true;
  loopCancel_ = CancelSignal();
  auto task = std::make_shared<LoopTask>(executor_);
  loopTask_ = task;
  asio::co_spawn(executor_, loop(*loopCancel_, task), [this, task](std::exception_ptr error) {
    task->ended.set();
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const FatalError& fatal) {
      onFatal_(fatal.status());
    } catch (const std::exception& other) {
      // The loop itself handles every failure of a beat; anything else is a fault of the agent.
      logger_.error("the heartbeat loop ended unexpectedly", other);
      onFatal_(1);
    }
  });
}

asio::awaitable<void> Heartbeat::loop(CancelSignal signal, std::shared_ptr<LoopTask> task) {
  while (running_ && loopTask_ == task && !signal.cancelled()) {
    co_await beatOnce(signal);
    co_await pauseFor(timings_.pause, signal);
  }
}

asio::awaitable<void> Heartbeat::beatOnce(CancelSignal loopSignal) {
  // The beat's signal fires when the beat's limit passes or the loop is cancelled.
  CancelSignal beatSignal;
  const auto linked = loopSignal.onCancel([beatSignal]() mutable { beatSignal.cancel(); });
  struct Outcome {
    explicit Outcome(const asio::any_io_executor& executor) : done(executor) {}
    Completion done;
    std::exception_ptr error;
  };
  auto outcome = std::make_shared<Outcome>(executor_);
  asio::co_spawn(executor_, sendHeartbeat(beatSignal), [outcome](std::exception_ptr error) {
    outcome->error = error;
    outcome->done.set();
  });
  // The beat arms its request's own limit in its first step, which the loop runs before this
  // coroutine resumes; the beat's limit is armed only then. With equal limits the request's
  // therefore fires first, and a service that never answers is reported with the request's own
  // "timed out" error, not as a beat that took too long.
  co_await asio::post(executor_, asio::use_awaitable);
  Deadline limit(executor_, timings_.limit);
  const auto limited = limit.signal().onCancel([beatSignal]() mutable { beatSignal.cancel(); });
  co_await outcome->done.wait();
  if (outcome->error) std::rethrow_exception(outcome->error);
}

asio::awaitable<void> Heartbeat::sendHeartbeat(CancelSignal signal) {
  std::exception_ptr failure;
  bool ownLimit = false;
  try {
    records::HeartbeatRequest body;
    body.arch = platform_.arch;
    body.os = platform_.os;
    ApiRequestOptions options;
    options.method = "POST";
    options.auth = Auth::agent;
    options.body = body.toJson();
    options.signal = signal;
    const auto reply = co_await api_.apiRequest<records::HeartbeatReply>(apiRoutes::cliHeartbeat(), std::move(options));
    onReply_(reply);
    co_return;
  } catch (const FatalError&) {
    throw;
  } catch (const RequestTimedOut&) {
    // The request's own limit ended the beat before the beat's signal fired, though that may have
    // fired by now: the failure is the request's.
    failure = std::current_exception();
    ownLimit = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (signal.cancelled() && !ownLimit) {
    logger_.error("🚨 heartbeat took too long to complete. trying again soon");
  } else {
    logger_.error("heartbeat failed", failure);
  }
}

}  // namespace cairnfield::cli
