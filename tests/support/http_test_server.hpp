#pragma once
// The development service's HTTP server on 127.0.0.1 as tests use it, on the test's own event
// loop: routes with canned or computed replies, odd framings, stalls and broken transfers on
// request (each reply is written byte for byte as scripted, through the server's delivery
// hook), plain or TLS, and a record of every request it read.

#include "devservice/http_server.hpp"
#include "tests/support/test_certificates.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cairnfield::testing {

// A request as the server read it, with the TLS server name the client sent.
using RecordedRequest = devservice::Request;

// How a reply's body is delimited on the wire.
enum class Framing { length, chunked, close };

// A reply and the way it is delivered.
struct Reply {
  // A wait that only the server's stop ends.
  static constexpr std::chrono::milliseconds kForever = std::chrono::hours(24);

  int status = 200;
  // The reason phrase; nothing gives the usual phrase of the status.
  std::optional<std::string> reason;
  // Sent as given; there is no Content-Type unless listed here. The framing headers
  // (Content-Length, Transfer-Encoding) are added unless listed here.
  devservice::HeaderList headers;
  std::string body;
  // When not empty, the body is streamed from this file instead of `body`.
  std::filesystem::path bodyFile;
  Framing framing = Framing::length;
  // A wait before the head is sent.
  std::chrono::milliseconds delayHead{0};
  // A wait of `pauseFor` once this many body bytes have been sent.
  std::optional<std::uint64_t> pauseAfter;
  std::chrono::milliseconds pauseFor = kForever;
  // Closes the connection abruptly (no chunked terminator, no TLS close_notify) once this many
  // body bytes have been sent.
  std::optional<std::uint64_t> truncateAfter;
  // Sends `body` (not a file) over and over: the reply never ends until the peer leaves.
  bool endless = false;
  // Sends the body one byte at a time, each after this wait.
  std::optional<std::chrono::milliseconds> trickle;

  // A reply with a text/plain body.
  static Reply text(std::string body, int status = 200);
  // A reply with an application/json body.
  static Reply json(std::string body, int status = 200);
  // A redirect to `location` with an empty body.
  static Reply redirect(int status, std::string location);
  // A reply whose body is the file at `path`, streamed from disk.
  static Reply file(std::filesystem::path path, std::string contentType = "application/octet-stream");
};

// Computes the reply to a request; may wait. An exception becomes a 500 reply with its message.
using Handler = std::function<boost::asio::awaitable<Reply>(RecordedRequest)>;

// Runs on the event loop of the executor it is given; destroy it before that io_context.
class HttpTestServer {
 public:
  // Listens on 127.0.0.1 at a free port and serves plain HTTP on `executor`.
  explicit HttpTestServer(const boost::asio::any_io_executor& executor);
  // The same over TLS, with `identity` as the server's certificate and key.
  HttpTestServer(const boost::asio::any_io_executor& executor, const CertifiedKey& identity);
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // Answers `method` requests for `path` (the target without its query) with `reply`, or with
  // what `handler` computes. A later route for the same method and path replaces the earlier.
  void route(std::string method, std::string path, Reply reply);
  void route(std::string method, std::string path, Handler handler);
  // Answers requests that match no route; without one they get 404.
  void fallback(Handler handler);

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" (https for TLS) followed by `target`.
  std::string url(std::string_view target = "/") const;
  // Every request read so far, in order of arrival.
  const std::vector<RecordedRequest>& requests() const;

  // Stops listening, closes every connection and ends every wait of a reply, so that the event
  // loop can run dry. Idempotent.
  void stop() { server_.stop(); }

 private:
  HttpTestServer(const boost::asio::any_io_executor& executor, std::optional<devservice::TlsIdentity> tls);

  bool tls_;
  std::shared_ptr<struct HttpTestRoutes> routes_;
  devservice::HttpServer server_;
  std::uint16_t port_;
};

}  // namespace cairnfield::testing
