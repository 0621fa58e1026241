#pragma once
// Requests to the web front's development port, as a browser on this machine would send them,
// and to Caddy's admin endpoint.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include "agent/host/caddy/admin_endpoint.hpp"
#include "agent/http/http_client.hpp"
#include "tests/support/run_loop.hpp"

namespace cairnfield::testing {

// The status and body of a GET of `target` through 127.0.0.1:8080 with the development name
// `host` in the Host header (the system resolver does not resolve names below `.localhost`); the
// answer's head must come within `headTimeout`.
inline boost::asio::awaitable<std::pair<int, std::string>> getThroughCaddy(
    std::string host, std::string target, std::chrono::milliseconds headTimeout = std::chrono::milliseconds(3000)) {
  http::Request request;
  request.url = "http://127.0.0.1:8080" + target;
  request.headers = {{"Host", host}};
  request.headTimeout = headTimeout;
  http::Response response = co_await http::send(std::move(request));
  std::string body = co_await response.text();
  co_return std::pair<int, std::string>(response.status(), std::move(body));
}

// How often a wait for Caddy to serve something asks again: each question is a request, and a Caddy
// that is still starting shares the processors with the test that asks.
inline constexpr std::chrono::milliseconds kAskCaddyEvery{50};

// Whether Caddy answers a GET of `target` for `host` with status 200 and `body` now (within 5 s),
// running `loop` for the request; any failure to answer counts as no.
inline bool answersThroughCaddy(boost::asio::io_context& loop, const std::string& host, const std::string& body,
                                const std::string& target = "/") {
  try {
    return runTask(loop, getThroughCaddy(host, target), std::chrono::seconds(5)) ==
           std::pair<int, std::string>(200, body);
  } catch (const std::exception&) {
    return false;
  }
}

// Whether Caddy comes to answer as `answersThroughCaddy` asks within `limit`.
inline bool servesThroughCaddy(boost::asio::io_context& loop, const std::string& host, const std::string& body,
                               std::chrono::milliseconds limit, const std::string& target = "/") {
  return runUntil(
      loop, [&] { return answersThroughCaddy(loop, host, body, target); }, limit, kAskCaddyEvery);
}

// The configuration that Caddy runs with now, as JSON text from its admin endpoint at
// `adminAddress` (a Caddy network address, such as a web front's adminAddress()); what a reload
// has taken in shows here.
inline boost::asio::awaitable<std::string> loadedCaddyConfig(std::string adminAddress) {
  http::Request request = caddy::adminRequest(adminAddress, "/config/");
  request.headTimeout = std::chrono::milliseconds(3000);
  http::Response response = co_await http::send(std::move(request));
  std::string body = co_await response.text();
  if (response.status() != 200) {
    throw std::runtime_error("caddy's admin endpoint answered " + std::to_string(response.status()) + ": " + body);
  }
  co_return body;
}

}  // namespace cairnfield::testing
