#pragma once
// A JSON request to the service: a time limit on the reply's head, the caller's cancel signal,
// the reply-type check, errors as HttpError, and validation of the reply against its record.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/base/cancel_signal.hpp"
#include "agent/base/json.hpp"
#include "agent/http/http_client.hpp"

namespace cairnfield {

struct RequestJsonOptions {
  RequestJsonOptions() = default;  // not an aggregate: safe to pass inside co_await on g++ 12

  // Bounds the wait for the reply's status and headers; reading the body is bounded only by
  // `signal`.
  std::chrono::milliseconds timeout{10000};
  // Statuses outside 200–299 that are not failures.
  std::vector<int> noThrowStatusCodes;
  std::optional<CancelSignal> signal;
  std::string method = "GET";
  // Overlay "Content-Type: application/json"; a header of the same name replaces it.
  http::HeaderList headers;
  std::optional<std::string> body;
  http::Redirect redirect = http::Redirect::manual;
};

// Sends the request and returns the reply body decoded as JSON (null when a JSON reply cannot be
// read or decoded), after the status and content-type checks. Raises HttpError for a refused or
// non-JSON reply (a message taken from the body is cut after 4096 bytes; the data holds it whole)
// and for a timeout or cancel ("Request timed out after <timeout>ms", status 0; RequestTimedOut
// when the request's own limit passed before any cancel request came); network failures
// and a body over http::kMaxTextBytes (BodyTooLargeError) pass unchanged.
boost::asio::awaitable<Json> requestJsonValue(std::string url, RequestJsonOptions options);

// requestJsonValue, then the body validated as `Record` (its validation error passes unchanged).
template <class Record>
boost::asio::awaitable<Record> requestJson(std::string url, RequestJsonOptions options) {
  const Json body = co_await requestJsonValue(std::move(url), std::move(options));
  co_return Record::validate(body);
}

}  // namespace cairnfield
