#pragma once
// Authenticated calls to the service's API: the route resolved against the service's base URL,
// the signed-in user's or this machine's token attached, the reply validated as its record.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "agent/base/cancel_signal.hpp"
#include "agent/base/json.hpp"
#include "agent/http/request_json.hpp"
#include "agent/log/logger.hpp"
#include "agent/state/build_settings.hpp"
#include "agent/state/state_paths.hpp"

namespace cairnfield {

// Which token a call carries: the signed-in user's session or this machine's agent token.
enum class Auth { session, agent };

struct ApiRequestOptions {
  ApiRequestOptions() = default;  // not an aggregate: safe to pass inside co_await on g++ 12

  Auth auth = Auth::agent;
  std::optional<Json> body;  // sent as compact JSON
  std::string method = "GET";
  std::optional<CancelSignal> signal;
};

class ApiClient {
 public:
  // Calls go to `settings.authBaseUrl` and wait for the reply head for `settings.apiRequestLimit`
  // (10000 ms when not set); tokens come from the files under `paths`; the conditions that end
  // the process are logged on `mainLogger`.
  ApiClient(const BuildSettings& settings, StatePaths paths, log::Logger mainLogger);

  // The route `path` resolved against the base URL: only its scheme, host and port count.
  std::string resolve(const std::string& path) const;

  // Sends the call and returns the validated reply body. Without stored credentials, or with an
  // expired session, logs the reason and raises FatalError (status 1). Errors of requestJson
  // and of the credential files reach the caller unchanged.
  template <class Record>
  boost::asio::awaitable<Record> apiRequest(std::string path, ApiRequestOptions options) {
    const Json body = co_await apiRequestValue(std::move(path), std::move(options));
    co_return Record::validate(body);
  }

  // apiRequest without the validation step.
  boost::asio::awaitable<Json> apiRequestValue(std::string path, ApiRequestOptions options);

  // The bearer token for `auth`; without one, the logged FatalError of apiRequest.
  std::string bearerToken(Auth auth) const;

 private:
  // Logs `message` on the main logger and raises FatalError (status 1).
  [[noreturn]] void fail(const std::string& message) const;

  std::string baseUrl_;
  std::chrono::milliseconds requestLimit_;
  StatePaths paths_;
  log::Logger logger_;
};

// True when the stored `expiresAt` text is not later than the current time written as
// ISO-8601 UTC text with milliseconds; the texts are compared character by character.
bool isSessionExpired(std::string_view expiresAt);

}  // namespace cairnfield
