/*
 * Sends calls that carry a bearer token and returns the JSON reply. apiRequestValue resolves the
 * route, obtains the token through bearerToken and hands the finished request to requestJsonValue.
 * A missing or expired login therefore ends in fail() before anything is sent. The token is loaded
 * through paths_ for each call and is not kept in the client.
 */
#include "agent/service/api_client.hpp"

#include <chrono>

#include "agent/base/process_exit.hpp"
#include "agent/records/instant.hpp"
#include "agent/state/credentials.hpp"
#include "agent/url/url.hpp"

namespace cairnfield {

bool isSessionExpired(std::string_view expiresAt) {
  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  // Text order matches time order only while both texts share one fixed-width UTC form.
  // "2001-01-01T00:00:00.000Z" sorts before today's text and is expired, as are an equal text and
  // an empty one.
  return expiresAt <= std::string_view(records::formatInstant(now));
}

ApiClient::ApiClient(const BuildSettings& settings, StatePaths paths, log::Logger mainLogger)
    : baseUrl_(settings.authBaseUrl),
      requestLimit_(settings.apiRequestLimit.value_or(RequestJsonOptions{}.timeout)),
      paths_(std::move(paths)),
      logger_(std::move(mainLogger)) {}

std::string ApiClient::resolve(const std::string& path) const {
  const auto resolved = url::parse(path, baseUrl_);
  if (!resolved) throw std::invalid_argument("cannot resolve " + path + " against " + baseUrl_);
  return resolved->href();
}

void ApiClient::fail(const std::string& message) const {
  logger_.error(message);
  throw FatalError(1, message);
}

std::string ApiClient::bearerToken(Auth auth) const {
  if (auth == Auth::session) {
    const auto credentials = loadCredentials(paths_);
    // fail() never returns, so the dereferences below are reached only with credentials present.
    if (!credentials) fail("not authenticated. run `cairnfield login` first.");
    if (isSessionExpired(credentials->expiresAt)) fail("session expired. run `cairnfield login` again.");
    return credentials->accessToken;
  }
  const auto identity = loadAgentIdentity(paths_);
  if (!identity) fail("not registered. run `cairnfield setup` first.");
  return identity->token;
}

boost::asio::awaitable<Json> ApiClient::apiRequestValue(std::string path, ApiRequestOptions options) {
  const std::string url = resolve(path);
  RequestJsonOptions request;
  request.method = options.method;
  request.headers.emplace_back("authorization", "Bearer " + bearerToken(options.auth));
  if (options.body) request.body = toCompactText(*options.body);
  request.signal = options.signal;
  request.timeout = requestLimit_;
  co_return co_await requestJsonValue(url, std::move(request));
}

}  // namespace cairnfield
