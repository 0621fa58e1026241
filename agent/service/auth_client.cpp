/*
 * Carries out the sign-in requests and turns each HTTP reply into an AuthResult. The public
 * request functions join the base and the operation's path through endpoint(), then pass the
 * request to exchange(), which applies the time limit and lets readResult() sort the reply by
 * status. An HTTP error status is thus a returned value, while a timeout is thrown. Callers pass a
 * base that authBase() has prepared.
 */
#include "agent/service/auth_client.hpp"

#include <stdexcept>
#include <utility>

#include "agent/base/cancel_signal.hpp"
#include "agent/base/deadline.hpp"
#include "agent/http/http_client.hpp"
#include "agent/url/url.hpp"

namespace cairnfield::auth {

namespace asio = boost::asio;

namespace {

std::string_view withoutTrailingSlashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  // The result views the caller's characters, so it must not outlive them.
  return text;
}

// The operation's URL under the authentication base; a base that ends in "/" does not double it.
std::string endpoint(std::string_view base, std::string_view path) {
  return std::string(withoutTrailingSlashes(base)) + std::string(path);
}

AuthResult readResult(int status, const std::string& statusText, const std::string& body) {
  Json parsed = parseJson(body);
  const bool isJson = !parsed.is_discarded();
  AuthResult result;
  if (status >= 200 && status <= 299) {
    // Emptiness is tested on the raw body, so the body "null" still sets data, to a JSON null.
    // Text that does not parse is kept as a JSON string.
    if (!body.empty()) result.data = isJson ? std::move(parsed) : Json(body);
    return result;
  }
  // An array or plain text in an error reply is dropped, leaving an object that can take the two
  // members below.
  Json error = isJson && parsed.is_object() ? std::move(parsed) : Json::object();
  // Written after the body's members, so the real status wins: a 400 reply with {"status":1}
  // reports 400.
  error["status"] = status;
  error["statusText"] = statusText;
  result.error = std::move(error);
  return result;
}

asio::awaitable<AuthResult> exchange(http::Request request, std::chrono::milliseconds limit) {
  // One deadline spans both awaits below, so a body that stalls after the head still runs into the
  // limit.
  Deadline deadline(co_await asio::this_coro::executor, limit);
  request.redirect = http::Redirect::follow;
  request.cancel = deadline.signal();
  // Copied now because the request is moved into send(), and the timeout message needs the URL.
  const std::string url = request.url;
  try {
    http::Response response = co_await http::send(std::move(request));
    const std::string body = co_await response.text();
    co_return readResult(response.status(), response.statusText(), body);
  } catch (const OperationCancelled&) {
    // A cancellation that did not come from this deadline is passed on and not reported as a
    // timeout.
    if (!deadline.expired()) throw;
  }
  throw http::TimeoutError("request to " + url + " timed out after " + std::to_string(limit.count()) + "ms");
}

http::Request jsonPost(std::string url, const Json& body) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("content-type", "application/json");
  request.body = toCompactText(body);
  return request;
}

}  // namespace

std::string authBase(std::string_view baseUrl) {
  const auto parsed = url::parse(baseUrl);
  if (!parsed) throw std::invalid_argument("Invalid base URL: " + std::string(baseUrl));
  // A base with its own path is returned untouched, even with a trailing "/", which endpoint()
  // strips later.
  if (parsed->pathname() != "/") return std::string(baseUrl);
  return std::string(withoutTrailingSlashes(baseUrl)) + "/api/auth";
}

std::string memberText(const Json& value, std::string_view key) {
  if (!value.is_object()) return "undefined";
  const auto member = value.find(key);
  // Only an absent member reads "undefined"; one that holds null is shown as "null".
  if (member == value.end()) return "undefined";
  if (member->is_string()) return member->get<std::string>();
  return toCompactText(*member);
}

asio::awaitable<AuthResult> requestDeviceCode(std::string authBase, std::chrono::milliseconds limit) {
  Json body = Json::object();
  body["client_id"] = kClientId;
  http::Request request = jsonPost(endpoint(authBase, "/device/code"), body);
  co_return co_await exchange(std::move(request), limit);
}

asio::awaitable<AuthResult> requestDeviceToken(std::string authBase, std::string deviceCode,
                                               std::chrono::milliseconds limit) {
  Json body = Json::object();
  body["client_id"] = kClientId;
  body["device_code"] = std::move(deviceCode);
  body["grant_type"] = kDeviceCodeGrantType;
  http::Request request = jsonPost(endpoint(authBase, "/device/token"), body);
  co_return co_await exchange(std::move(request), limit);
}

asio::awaitable<AuthResult> getSession(std::string authBase, std::string accessToken, std::chrono::milliseconds limit) {
  http::Request request;
  request.url = endpoint(authBase, "/get-session");
  request.headers.emplace_back("authorization", "Bearer " + accessToken);
  co_return co_await exchange(std::move(request), limit);
}

}  // namespace cairnfield::auth
