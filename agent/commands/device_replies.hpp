#pragma once
// Reading the service's replies of the device authorization grant (RFC 8628): the device code
// and, from the token reply, the session to store.

#include <chrono>
#include <string>

#include "agent/base/json.hpp"
#include "agent/records/instant.hpp"

namespace cairnfield::cli {

// The fields of the device-code reply that the login uses.
struct DeviceCode {
  std::string deviceCode;
  std::string userCode;
  std::string verificationUriComplete;
  std::chrono::milliseconds expiresIn{};
  std::chrono::milliseconds interval{};
};

// The device code of `reply`; throws std::runtime_error naming the member at fault when it is no
// object, lacks a text `device_code`, `user_code` or `verification_uri_complete`, or a number
// `expires_in`. A missing `interval` is RFC 8628's 5 s; waits are clamped to 0 .. 10^9 s.
DeviceCode readDeviceCode(const Json& reply);

// The session (`accessToken`, `expiresAt`) of a token reply that arrived at `arrival`, for
// records::SessionCredentials to validate. A reply without a usable `access_token` or
// `expires_in` leaves the member out, so that validation names it.
Json sessionFromTokenReply(const Json& reply, records::Instant arrival);

}  // namespace cairnfield::cli
