#include "agent/commands/device_login.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "agent/service/auth_client.hpp"
#include "agent/state/credentials.hpp"
#include "agent/records/instant.hpp"
#include "agent/base/process_exit.hpp"

namespace cairnfield::cli {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

// RFC 8628's polling interval when the service names none.
constexpr double kDefaultIntervalSeconds = 5;
// Longer waits than this (over 30 years) are taken as this, so that no duration overflows.
constexpr double kLongestSeconds = 1e9;

struct DeviceCode {
  std::string deviceCode;
  std::string userCode;
  std::string verificationUriComplete;
  milliseconds expiresIn{};
  milliseconds interval{};
};

milliseconds fromSeconds(double seconds) {
  return milliseconds(static_cast<long long>(std::clamp(seconds, 0.0, kLongestSeconds) * 1000));
}

std::string requireText(const Json& reply, const char* key) {
  const auto member = reply.find(key);
  if (member == reply.end() || !member->is_string()) {
    throw std::runtime_error(std::string("the device code reply has no text ") + key);
  }
  return member->get<std::string>();
}

// The fields of the device-code reply that the login uses.
DeviceCode readDeviceCode(const Json& reply) {
  if (!reply.is_object()) throw std::runtime_error("the device code reply is no JSON object");
  DeviceCode code;
  code.deviceCode = requireText(reply, "device_code");
  code.userCode = requireText(reply, "user_code");
  code.verificationUriComplete = requireText(reply, "verification_uri_complete");
  const auto expiresIn = reply.find("expires_in");
  if (expiresIn == reply.end() || !expiresIn->is_number()) {
    throw std::runtime_error("the device code reply has no number expires_in");
  }
  code.expiresIn = fromSeconds(expiresIn->get<double>());
  const auto interval = reply.find("interval");
  code.interval = fromSeconds(interval != reply.end() && interval->is_number() ? interval->get<double>()
                                                                                : kDefaultIntervalSeconds);
  return code;
}

// The session of a token reply that arrived at `arrival`. A reply without a usable
// `access_token` or `expires_in` leaves the member out, so that validation names it.
Json sessionFromTokenReply(const Json& reply, records::Instant arrival) {
  Json session = Json::object();
  if (reply.is_object()) {
    if (const auto token = reply.find("access_token"); token != reply.end()) session["accessToken"] = *token;
    if (const auto expiresIn = reply.find("expires_in"); expiresIn != reply.end() && expiresIn->is_number()) {
      session["expiresAt"] = records::formatInstant(arrival + fromSeconds(expiresIn->get<double>()));
    }
  }
  return session;
}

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
    if (codeResult.error) logger.error("device code request failed", *codeResult.error);
    else logger.error("device code request failed");
    throw FatalError(1, "device code request failed");
  }
  const DeviceCode code = readDeviceCode(*codeResult.data);

  logger.info("authorize this device by visiting:");
  logger.info("  " + code.verificationUriComplete);
  logger.info("user code: " + code.userCode);

  const auto deadline = std::chrono::steady_clock::now() + code.expiresIn;
  milliseconds wait = code.interval;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The deadline is checked before each sleep, so the last request may go out up to one wait
  // after it.
  while (std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(wait);
    co_await timer.async_wait(asio::use_awaitable);

    const auth::AuthResult tokenResult = co_await auth::requestDeviceToken(base, code.deviceCode);
    if (tokenResult.data) {
      const auto arrival = std::chrono::time_point_cast<milliseconds>(std::chrono::system_clock::now());
      const auto session = records::SessionCredentials::validate(sessionFromTokenReply(*tokenResult.data, arrival));
      saveCredentials(context.paths, session);
      logger.success("device authorized and session saved");
      co_return;
    }
    // A 2xx reply without a body carries no error code either; it counts as a refusal.
    const std::string errorCode = auth::memberText(tokenResult.error.value_or(nullptr), "error");
    if (errorCode != "authorization_pending" && errorCode != "slow_down") {
      fail(logger, "device authorization failed: " + errorCode);
    }
    wait = nextWait(wait, errorCode);
  }
  fail(logger, "device code expired before authorization completed");
}

}  // namespace cairnfield::cli
