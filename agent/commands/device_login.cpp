#include "agent/commands/device_login.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "agent/base/pause_for.hpp"
#include "agent/base/process_exit.hpp"
#include "agent/commands/device_replies.hpp"
#include "agent/records/instant.hpp"
#include "agent/service/auth_client.hpp"
#include "agent/state/credentials.hpp"

namespace cairnfield::cli {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

// Logs `message` and raises the FatalError (status 1) that ends the login and the process.
[[noreturn]] void fail(const log::Logger& logger, const std::string& message) {
  logger.error(message);
  throw FatalError(1, message);
}

}  // namespace

milliseconds nextWait(milliseconds current, std::string_view errorCode) {
  return errorCode == "slow_down" ? current + kSlowDownStep : current;
}

asio::awaitable<void> deviceLogin(DeviceLoginContext context) {
  const log::Logger& logger = context.logger;
  const std::string base = auth::authBase(context.settings.authBaseUrl);

  const auth::AuthResult codeResult = co_await auth::requestDeviceCode(base);
  if (!codeResult.data || codeResult.data->is_null()) {
    if (codeResult.error)
      logger.error("device code request failed", *codeResult.error);
    else
      logger.error("device code request failed");
    throw FatalError(1, "device code request failed");
  }
  const DeviceCode code = readDeviceCode(*codeResult.data);

  logger.info("authorize this device by visiting:");
  logger.info("  " + code.verificationUriComplete);
  logger.info("user code: " + code.userCode);

  milliseconds wait = code.interval;
  const PollPredicate authorized = [&]() -> asio::awaitable<bool> {
    const auth::AuthResult tokenResult = co_await auth::requestDeviceToken(base, code.deviceCode);
    if (tokenResult.data) {
      const auto arrival = std::chrono::time_point_cast<milliseconds>(std::chrono::system_clock::now());
      const auto session = records::SessionCredentials::validate(sessionFromTokenReply(*tokenResult.data, arrival));
      saveCredentials(context.paths, session);
      logger.success("device authorized and session saved");
      co_return true;
    }
    // A 2xx reply without a body carries no error code either; it counts as a refusal.
    const std::string errorCode = auth::memberText(tokenResult.error.value_or(nullptr), "error");
    if (errorCode != "authorization_pending" && errorCode != "slow_down") {
      fail(logger, "device authorization failed: " + errorCode);
    }
    wait = nextWait(wait, errorCode);
    co_return false;
  };
  // Each wait is the one that the last answer asked for.
  const PollIntervals waits = [&wait] { return wait; };
  // The code's lifetime is checked before each wait, so the last request may go out up to one wait
  // after it.
  if (co_await pollUntil(authorized, code.expiresIn, waits)) co_return;
  fail(logger, "device code expired before authorization completed");
}

}  // namespace cairnfield::cli
