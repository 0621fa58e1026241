#include "agent/commands/daemon.hpp"

#include "agent/base/pass_through.hpp"

#include <exception>

namespace cairnfield::cli {

namespace asio = boost::asio;

asio::awaitable<void> runDaemon(AgentServices& services) {
  services.assignments.hydrate();
  co_await services.deployments.reclaim();

  std::exception_ptr failure;
  try {
    co_await services.web.reload();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (mustPropagate(failure)) std::rethrow_exception(failure);
    constexpr const char* kMessage = "🛜 🚨 failed to start caddy";
    services.logger.error(kMessage, failure);
    throw FatalError(1, kMessage);
  }

  services.reconciler.reconcileFromDisk();
  co_await services.heartbeat.start();
}

}  // namespace cairnfield::cli
