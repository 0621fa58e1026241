#pragma once
// The `setup` command: makes this machine ready to serve as an agent (the web server and the tool
// manager downloaded, Git present), signs the user in and registers the machine with the service.

#include "agent/commands/agent_services.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace cairnfield::cli {

// The longest that the registration may take, from connecting to the last byte of the reply: a
// service that stops sending its reply fails setup instead of holding it.
inline constexpr std::chrono::milliseconds kRegistrationLimit{30000};

// The machine's host name as the operating system reports it.
std::string machineHostName();

// Caddy, mise and Git ensured in that order, the device login, the registration under the host
// name and the identity saved in agent.json; logs "registered as <name> (<id>)". A step that
// fails is logged and raises FatalError (status 1); a failure of the device login that it does
// not handle itself fails the task. A registration that takes longer than `registrationLimit`
// fails as a step, with http::TimeoutError.
boost::asio::awaitable<void> setupMachine(AgentServices& services,
                                          std::chrono::milliseconds registrationLimit = kRegistrationLimit);

}  // namespace cairnfield::cli
