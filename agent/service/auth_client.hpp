#pragma once
// The requests of signing in, sent to the service's authentication endpoint: the device code and
// the device token of the device authorization grant (RFC 8628), and the session lookup.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/json.hpp"

namespace cairnfield::auth {

// The client identifier the agent signs in with.
inline constexpr std::string_view kClientId = "cairnfield-cli";

// The grant type of the device token request.
inline constexpr std::string_view kDeviceCodeGrantType = "urn:ietf:params:oauth:grant-type:device_code";

// The longest that one request may take, from connecting to the last byte of the reply: a service
// that stops answering fails the request (http::TimeoutError) instead of holding the command.
inline constexpr std::chrono::milliseconds kAuthRequestLimit{30000};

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

// Each request below raises http::RequestError for a network failure, and http::TimeoutError
// ("request to <url> timed out after <limit>ms") when it takes longer than `limit`.

// POST <authBase>/device/code.
boost::asio::awaitable<AuthResult> requestDeviceCode(std::string authBase,
                                                     std::chrono::milliseconds limit = kAuthRequestLimit);

// POST <authBase>/device/token for `deviceCode`.
boost::asio::awaitable<AuthResult> requestDeviceToken(std::string authBase, std::string deviceCode,
                                                      std::chrono::milliseconds limit = kAuthRequestLimit);

// GET <authBase>/get-session with `accessToken` as the bearer token.
boost::asio::awaitable<AuthResult> getSession(std::string authBase, std::string accessToken,
                                              std::chrono::milliseconds limit = kAuthRequestLimit);

}  // namespace cairnfield::auth
