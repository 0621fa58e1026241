/*
 * Turns the service's JSON replies into the values that a login works with. A device code reply is
 * checked here and a bad member throws, while a token reply is merely copied into a session object
 * that the caller must validate. Both convert their second counts through one clamping helper.
 */
#include "agent/commands/device_replies.hpp"

#include <algorithm>
#include <stdexcept>

namespace cairnfield::cli {

using std::chrono::milliseconds;

namespace {

// RFC 8628's polling interval when the service names none.
constexpr double kDefaultIntervalSeconds = 5;
// Longer waits than this (over 30 years) are taken as this, so that no duration overflows.
constexpr double kLongestSeconds = 1e9;

// Clamping comes before the cast, which would be undefined for a value out of range: -3 gives 0,
// 1.5 gives 1500 ms, and 1e12 is cut to 1e9 s.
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

}  // namespace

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
  // An interval that is no number gets the default too, whereas a bad `expires_in` throws.
  code.interval =
      fromSeconds(interval != reply.end() && interval->is_number() ? interval->get<double>() : kDefaultIntervalSeconds);
  return code;
}

Json sessionFromTokenReply(const Json& reply, records::Instant arrival) {
  Json session = Json::object();
  if (reply.is_object()) {
    // Copied whatever its type or content, so that an empty token reaches validation.
    if (const auto token = reply.find("access_token"); token != reply.end()) session["accessToken"] = *token;
    if (const auto expiresIn = reply.find("expires_in"); expiresIn != reply.end() && expiresIn->is_number()) {
      session["expiresAt"] = records::formatInstant(arrival + fromSeconds(expiresIn->get<double>()));
    }
  }
  return session;
}

}  // namespace cairnfield::cli
