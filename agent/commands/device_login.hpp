#pragma once
// Signing the agent in with the device authorization grant (RFC 8628): the user approves a code
// in a browser while the agent polls; the access token it receives is stored as the session.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string_view>

#include "agent/log/logger.hpp"
#include "agent/state/build_settings.hpp"
#include "agent/state/state_paths.hpp"

namespace cairnfield::cli {

// What a device login needs: the service's address, where the session is stored and the
// command logger (tag "cli").
struct DeviceLoginContext {
  BuildSettings settings;
  StatePaths paths;
  log::Logger logger;
};

// The extra wait that each "slow_down" reply adds to every later poll.
inline constexpr std::chrono::milliseconds kSlowDownStep{5000};

// The wait before the next token request after a refusal with `errorCode`: `current` plus
// kSlowDownStep after "slow_down", `current` otherwise.
std::chrono::milliseconds nextWait(std::chrono::milliseconds current, std::string_view errorCode);

// Requests a device code, shows the user where to approve it, polls for the token and stores
// the session in credentials.json. Returns once the session is stored; a refused request, a
// refused approval or a code that runs out is logged and raises FatalError (status 1).
// Network failures and a token that the credentials file rejects fail the task.
boost::asio::awaitable<void> deviceLogin(DeviceLoginContext context);

}  // namespace cairnfield::cli
