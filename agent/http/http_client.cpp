// Sending a request: the message on the wire, the head's time limit across redirects, and the
// redirect rules of the fetch standard.

#include "agent/http/http_client.hpp"

#include "agent/base/deadline.hpp"
#include "agent/base/text.hpp"
#include "agent/base/version.hpp"
#include "agent/http/http_connection.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <array>

namespace cairnfield::http {
namespace asio = boost::asio;

const std::string_view kUserAgent = "cairnfield/" CAIRNFIELD_VERSION;

namespace {

// RFC 9110 token characters: methods and header names.
bool isToken(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// A header value must not end the header line early (no CR, LF or NUL), or a value from a file
// could add headers or a second request.
bool isFieldValue(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == text.npos; }

void checkWritable(const Request& request) {
  if (!isToken(request.method)) throw std::invalid_argument("invalid HTTP method \"" + request.method + "\"");
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name)) throw std::invalid_argument("invalid HTTP header name \"" + name + "\"");
    if (!isFieldValue(value)) throw std::invalid_argument("invalid value for HTTP header " + name);
  }
}

// The URL as a reply reports it and errors name it: the serialisation without the fragment.
std::string displayUrl(const url::Url& url) {
  std::string href = url.href();
  // The serialiser escapes "#" everywhere before the fragment, so the first one starts it.
  return href.substr(0, href.find('#'));
}

bool isHttpUrl(const url::Url& url) {
  return (url.scheme() == "http" || url.scheme() == "https") && url.hasHost() && !url.hostname().empty();
}

url::Url parseRequestUrl(const std::string& text) {
  auto parsed = url::parse(text);
  if (!parsed || !isHttpUrl(*parsed)) throw RequestError("request to " + text + " failed: not an http(s) URL");
  return *parsed;
}

void removeHeader(HeaderList& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& header) { return equalsIgnoreCase(header.first, name); });
}

OutgoingMessage buildMessage(const Request& request, const url::Url& url) {
  OutgoingMessage message;
  message.version(11);
  message.method_string(request.method);
  std::string target = url.pathname() + url.search();
  message.target(target.empty() ? "/" : target);
  const std::pair<std::string_view, std::string> defaults[] = {
      {"Host", url.host()},    {"User-Agent", std::string(kUserAgent)},
      {"Accept", "*/*"},       {"Accept-Encoding", "identity"},
      {"Connection", "close"},
  };
  for (const auto& [name, value] : defaults) {
    if (!hasHeader(request.headers, name)) message.insert(name, value);
  }
  for (const auto& [name, value] : request.headers) message.insert(name, value);
  if (request.body) {
    message.body() = *request.body;
    message.content_length(request.body->size());
  } else if (request.method == "POST" || request.method == "PUT") {
    // As browsers do, a body-carrying method without a body announces an empty one.
    message.content_length(0);
  }
  return message;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request for the next hop of a followed redirect, as the fetch standard's HTTP-redirect
// fetch changes it.
void redirectRequest(Request& request, int status, const url::Url& from, const url::Url& to) {
  if ((status == 303 && request.method != "GET" && request.method != "HEAD") ||
      ((status == 301 || status == 302) && request.method == "POST")) {
    request.method = "GET";
    request.body.reset();
    for (std::string_view name : {"Content-Encoding", "Content-Language", "Content-Location", "Content-Type"}) {
      removeHeader(request.headers, name);
    }
  }
  // Credentials meant for one origin are not handed to another.
  if (from.origin() != to.origin()) removeHeader(request.headers, "Authorization");
}

}  // namespace

bool hasHeader(const HeaderList& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const auto& header) { return equalsIgnoreCase(header.first, name); });
}

asio::awaitable<Response> send(Request request) {
  checkWritable(request);
  auto executor = co_await asio::this_coro::executor;
  Connection::Limits limits{request.cancel, std::nullopt, request.headTimeout.value_or(std::chrono::milliseconds(0))};
  // One limit for the head across every redirect; it stops counting once send returns.
  std::optional<Deadline> headDeadline;
  if (request.headTimeout) {
    headDeadline.emplace(executor, *request.headTimeout);
    limits.headDeadline = headDeadline->signal();
  }
  if (request.cancel && request.cancel->cancelled()) throw OperationCancelled();

  url::Url current = parseRequestUrl(request.url);
  for (int redirects = 0;; ++redirects) {
    if (request.unixSocket && current.scheme() != "http") {
      throw RequestError("request to " + displayUrl(current) + " failed: only http goes through a unix socket");
    }
    auto connection = Connection::create(executor, current, displayUrl(current), limits, request.unixSocket);
    co_await connection->exchange(buildMessage(request, current), request.method == "HEAD");
    Response response(connection, displayUrl(current));
    if (request.redirect == Redirect::manual || !isRedirect(response.status())) co_return response;
    auto location = response.header("Location");
    if (!location) co_return response;

    auto next = url::parse(*location, &current);
    if (!next || !isHttpUrl(*next)) {
      throw RequestError("request to " + response.url() + " failed: redirect to an invalid or non-http(s) URL \"" +
                         *location + "\"");
    }
    if (redirects == kMaxRedirects) {
      throw RequestError("request to " + displayUrl(current) + " failed: more than " + std::to_string(kMaxRedirects) +
                         " redirects");
    }
    redirectRequest(request, response.status(), current, *next);
    current = std::move(*next);
  }
}

}  // namespace cairnfield::http
