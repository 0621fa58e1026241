#pragma once
// The agent's HTTP/1.1 client: one request per connection over plain TCP or TLS (with peer and
// host-name verification against the system trust store) or plain over a unix domain socket,
// redirects followed on request, a time limit on the reply's head, cancellation, and bodies read
// whole or streamed to a file.

#include "agent/base/cancel_signal.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cairnfield::http {

// The User-Agent header of every request: the product name and the agent's version.
extern const std::string_view kUserAgent;

// The most redirects that one send follows; one more fails the request.
inline constexpr int kMaxRedirects = 20;
// The most that Response::text holds in memory: far above any honest reply the agent reads (a
// heartbeat with ten thousand projects is some 7 MB), so that a hostile peer cannot make it
// hold gigabytes.
inline constexpr std::uint64_t kMaxTextBytes = 32ull << 20;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Whether `headers` holds one named `name`; header names compare without regard to ASCII case.
bool hasHeader(const HeaderList& headers, std::string_view name);

// Whether a 3xx reply comes back as the reply (manual) or is followed (follow).
enum class Redirect { manual, follow };

// What send sends. Build it as a named variable, not as a braced temporary inside a co_await
// expression: g++ 12 moves such aggregate temporaries bitwise into the coroutine frame.
struct Request {
  std::string method = "GET";
  // An absolute http or https URL; its fragment is not sent.
  std::string url{};
  // Sent as given after the client's own; a caller header replaces the client's header of the
  // same name (Host, User-Agent, Accept, Accept-Encoding, Connection).
  HeaderList headers{};
  std::optional<std::string> body{};
  // follow: up to kMaxRedirects, with the method and body rules of the fetch standard.
  Redirect redirect = Redirect::manual;
  // Bounds the time from the start of send until the final reply's status and headers have
  // arrived (name resolution, connecting, TLS, sending and redirects included), not the body.
  std::optional<std::chrono::milliseconds> headTimeout{};
  // Stops connecting, the wait for the head and the reading of the body.
  std::optional<CancelSignal> cancel{};
  // Connects to this unix domain socket instead of the URL's host and port, for every connection
  // of the request; a name that begins with "@" is in Linux's abstract namespace, any other is a
  // path. The URL still gives the target and the Host header, and must be http.
  std::optional<std::string> unixSocket{};
};

// A network failure: "request to <url> failed", with the cause (a boost::system::system_error
// of the resolver, connect, TLS, write or read step) nested. Through a unix socket the connect
// step names it: "connect to unix socket <name>: <reason>".
class RequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The reply's head did not arrive within the request's headTimeout: "request to <url> timed
// out after <n>ms". The connection is closed when it is raised.
class TimeoutError : public RequestError {
 public:
  using RequestError::RequestError;
};

// A reply body longer than the limit of Response::text: "reply body of <url> is larger than
// <limit> bytes". The connection is dropped when it is raised.
class BodyTooLargeError : public RequestError {
 public:
  using RequestError::RequestError;
};

class Connection;

// A reply whose status and headers have arrived. It owns the connection until the body has
// been read or the Response is dropped; the body can be read once.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const { return status_; }
  // The reason phrase as the server sent it (possibly empty).
  const std::string& statusText() const { return statusText_; }
  // The URL that gave this reply (the last one after redirects), without its fragment.
  const std::string& url() const { return url_; }
  // Every header in the order received, names as sent.
  const HeaderList& headers() const { return headers_; }
  // The value of the header `name` (any letter case); the values of repeated headers joined
  // with ", "; nothing when absent.
  std::optional<std::string> header(std::string_view name) const;
  // The declared body length; nothing for chunked and connection-delimited bodies.
  std::optional<std::uint64_t> contentLength() const { return contentLength_; }

  // Reads the whole body as bytes, at most `limit` of them: a longer body (declared or as it
  // arrives) raises BodyTooLargeError and the connection is dropped. A transfer that breaks
  // raises RequestError; the cancel signal of the request raises OperationCancelled.
  boost::asio::awaitable<std::string> text(std::uint64_t limit = kMaxTextBytes);

  // Streams the body into `path` (created or truncated, mode 0666 less the umask; a symbolic
  // link there is refused, not followed) without holding it in memory; after each piece calls progress(bytes so far,
  // contentLength()). Returns the number of bytes written. Errors as text(), plus std::filesystem::filesystem_error for
  // the file; a partial file stays behind on failure.
  boost::asio::awaitable<std::uint64_t> saveTo(
      std::filesystem::path path, std::function<void(std::uint64_t, std::optional<std::uint64_t>)> progress = {});

 private:
  friend boost::asio::awaitable<Response> send(Request request);
  Response(std::shared_ptr<Connection> connection, std::string url);
  std::shared_ptr<Connection> takeConnection();

  std::shared_ptr<Connection> connection_;
  int status_ = 0;
  std::string statusText_;
  std::string url_;
  HeaderList headers_;
  std::optional<std::uint64_t> contentLength_;
};

// Sends `request` on the calling coroutine's executor and returns the reply once its head has
// arrived. Raises RequestError for network failures, an invalid URL or too many redirects,
// TimeoutError when headTimeout passes, OperationCancelled when the cancel signal fires, and
// std::invalid_argument for a method or header that cannot be written on the wire.
boost::asio::awaitable<Response> send(Request request);

}  // namespace cairnfield::http
