#pragma once
// The default command: the agent as a daemon. It restores its picture of the machine from disk,
// brings the web server up with the stored sites, asks for one pass over the stored assignments
// and starts the heartbeat, whose replies drive everything it deploys from then on.

#include "agent/commands/agent_services.hpp"

#include <boost/asio/awaitable.hpp>

namespace cairnfield::cli {

// Takes the state directory's daemon lock (another daemon holding it is logged with its pid and
// raises FatalError, status 1, before anything else is done), ends the same way on a machine that
// was never registered ("not registered. run `cairnfield setup` first."), logs once what the kernel
// confines the projects' processes to ("🔒 applications confined: ...", or the warning "🔓
// applications run unconfined: ..." that says why), starts publishing the daemon's status with it,
// loads the stored assignments, reclaims the deployment records, reloads the web front (a failure is
// logged as "🛜 🚨 failed to start caddy" and raises FatalError, status 1), requests a pass over the
// stored assignments and starts the heartbeat. Returns once the heartbeat has started; the daemon
// lives on in the loop. A failed reclaim fails the task.
boost::asio::awaitable<void> runDaemon(AgentServices& services);

}  // namespace cairnfield::cli
