#pragma once
// The `whoami` command: who the stored session belongs to, as the service sees it.

#include <boost/asio/awaitable.hpp>

#include "agent/base/process_exit.hpp"
#include "agent/log/logger.hpp"
#include "agent/state/build_settings.hpp"
#include "agent/state/state_paths.hpp"

namespace cairnfield::cli {

// What `whoami` needs: the service's address, where the session is stored, the command logger
// (tag "cli") and the exit status it sets on failure, which must outlive the task.
struct WhoamiContext {
  BuildSettings settings;
  StatePaths paths;
  log::Logger logger;
  ExitStatus* exitStatus;
};

// Logs "signed in as <email or name>" for the stored, unexpired session that the service knows.
// Without a session, with an expired one, or when the service refuses or knows no user, logs
// why, sets the exit status to 1 and returns. Network failures and a credentials file that
// cannot be read as a session fail the task.
boost::asio::awaitable<void> showWhoami(WhoamiContext context);

}  // namespace cairnfield::cli
