#pragma once
// The requests of signing in, sent to the service's authentication endpoint: the device code and
// the device token of the device authorization grant (RFC 8628), and the session lookup.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "agent/base/json.hpp"

namespace cairnfield::auth {

// The client identifier the agent signs in with.
inline constexpr std::string_view kClientId = "cairnfield-cli";

// The grant type of the device token request.
inline constexpr std::string_view kDeviceCodeGrantType = "urn:ietf:params:oauth:grant-type:device_code";

// What one request gave: at most one of the two is set.
struct AuthResult {
  // A 2xx reply's body decoded as JSON, a body that is no JSON as a JSON string; nothing for an
  // empty body.
  std::optional<Json> data;
  // Any other reply: an object with the body's members when the body is a JSON object, then
  // `status` and `statusText` of the reply.
  std::optional<Json> error;
};

// The authentication endpoint for the service at `baseUrl`: the URL as it is when it has a path
// other than "/", otherwise the URL without trailing "/" followed by "/api/auth". Throws
// std::invalid_argument when `baseUrl` is no URL.
std::string authBase(std::string_view baseUrl);

// The member `key` of `value` as a message shows it: its text, "undefined" when `value` is no
// object or lacks the member, the compact JSON of any other value.
std::string memberText(const Json& value, std::string_view key);

// POST <authBase>/device/code. Network failures raise http::RequestError.
boost::asio::awaitable<AuthResult> requestDeviceCode(std::string authBase);

// POST <authBase>/device/token for `deviceCode`. Network failures raise http::RequestError.
boost::asio::awaitable<AuthResult> requestDeviceToken(std::string authBase, std::string deviceCode);

// GET <authBase>/get-session with `accessToken` as the bearer token. Network failures raise
// http::RequestError.
boost::asio::awaitable<AuthResult> getSession(std::string authBase, std::string accessToken);

}  // namespace cairnfield::auth
