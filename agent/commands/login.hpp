#pragma once
// The `login` command: the device login on its own, as setup runs it. It saves the session in
// credentials.json and nothing else: no download, no registration.

#include "agent/commands/device_login.hpp"

#include <boost/asio/awaitable.hpp>

namespace cairnfield::cli {

// Signs the user in with the device login and saves the session. Returns once it is saved; a
// refused or expired login is logged and raises FatalError (status 1), and a failure that the
// device login does not handle itself (the service unreachable) fails the task.
boost::asio::awaitable<void> logIn(DeviceLoginContext context);

}  // namespace cairnfield::cli
