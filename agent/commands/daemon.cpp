#include "agent/commands/daemon.hpp"

#include "agent/base/pass_through.hpp"
#include "agent/state/credentials.hpp"

#include <exception>
#include <optional>
#include <string>

namespace cairnfield::cli {

namespace asio = boost::asio;

namespace {

// Takes the state directory's daemon lock for the life of the process, or logs who holds it and
// raises FatalError (status 1).
void lockStateDirectory(AgentServices& services) {
  services.daemonLock = DaemonLock::acquire(services.paths);
  if (services.daemonLock) return;
  const std::optional<DaemonLock::Holder> holder = DaemonLock::holder(services.paths);
  const std::string who =
      holder && holder->pid ? "another daemon (pid " + std::to_string(*holder->pid) + ")" : "another daemon";
  const std::string message = "🚨 " + who + " is running on " + services.paths.stateDir().string() +
                              ". only one daemon may run per state directory";
  services.logger.error(message);
  throw FatalError(1, message);
}

}  // namespace

asio::awaitable<void> runDaemon(AgentServices& services) {
  // Before anything is read or touched: a second daemon would reclaim, stop and deploy the same
  // projects as the first.
  lockStateDirectory(services);
  // A machine that was never set up has nothing to serve: say so before anything is downloaded
  // or started, rather than at the first heartbeat.
  if (!loadAgentIdentity(services.paths)) {
    constexpr const char* kMessage = "not registered. run `cairnfield setup` first.";
    services.logger.error(kMessage);
    throw FatalError(1, kMessage);
  }
  const confine::Confinement& confinement = services.confinement;
  if (confinement.confines()) {
    services.logger.info("🔒 applications confined: " + confinement.description());
  } else {
    services.logger.warn("🔓 applications run unconfined: " + confinement.description());
  }
  services.daemonStatus.started(DaemonConfinement{confinement.confines(), confinement.description()});
  // Room for the state files' writes once the disk is full, unless it is short of space already.
  services.deployer.keepReserve();
  services.assignments.hydrate();
  co_await services.deployments.reclaim();
  // Replaced applications that an earlier agent left draining still end by their recorded time.
  services.deployer.resumeDrains();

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
