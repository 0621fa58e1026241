#pragma once
// The development service's HTTP/1.1 server: one coroutine per connection on the caller's event
// loop, plain or TLS, keep-alive, bounded request heads and bodies, idle and transfer time limits,
// and replies from memory or streamed from a file. A reply may bring its own delivery, which writes
// its bytes to the connection as it pleases: that is how tests script replies that no service
// sends on purpose (trickles, stalls, cuts, false lengths).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/base/json.hpp"

namespace cairnfield::devservice {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request as the server read it.
struct Request {
  std::string method;
  std::string target;  // path and query as sent
  HeaderList headers;
  std::string body;
  std::string remoteAddress;
  // The host name the client sent with TLS (SNI); nothing for plain HTTP or when none was sent.
  std::optional<std::string> serverName;

  // The first value of the header `name` (any letter case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  // The target without its query, as sent (not decoded).
  std::string path() const;
  // The query without its "?", as sent.
  std::string query() const;
};

// The connection as a reply's delivery sees it.
class Wire {
 public:
  virtual ~Wire() = default;
  // Sends `bytes` as they are (kept alive by the caller until done); false when the connection
  // broke or was closed.
  virtual boost::asio::awaitable<bool> send(std::string_view bytes) = 0;
  // Waits `duration`; false when the connection was closed meanwhile (the server's stop ends
  // every wait).
  virtual boost::asio::awaitable<bool> pause(std::chrono::milliseconds duration) = 0;
  // Drops the connection at once: nothing more is sent, not even TLS close_notify.
  virtual void abort() = 0;
};

// Writes a whole reply to `wire` in place of the server's own writer. `headRequest`: the request
// was HEAD; `keepAlive`: the client would keep the connection. Returns whether the connection
// carries another request; when it does not, the server ends it as after any last reply. The
// reply's time limit applies as to any other.
using Delivery = std::function<boost::asio::awaitable<bool>(Wire& wire, bool headRequest, bool keepAlive)>;

// A reply: a body from memory, or the file at `file` streamed from disk.
struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  std::filesystem::path file;
  // When set, it sends the reply and the fields above are not read.
  Delivery delivery;

  // A JSON reply.
  static Response json(const Json& body, int status = 200);
  // A JSON refusal {"error": <error>}.
  static Response error(int status, std::string_view error);
  // A text/html reply (UTF-8).
  static Response html(std::string body, int status = 200);
  // A text/plain reply (UTF-8).
  static Response text(std::string body, int status = 200);
  // The file at `path`, streamed.
  static Response fromFile(std::filesystem::path path, std::string contentType);
};

// Computes the reply to a request. An exception becomes a 500 JSON refusal carrying its message.
using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

// The limits that keep one client from holding the server.
struct ServerLimits {
  // A request head (request line and headers) larger than this is refused with 431.
  std::size_t headBytes = 16 * 1024;
  // A request body larger than this is refused with 413.
  std::size_t bodyBytes = 8 * 1024 * 1024;
  // A connection that sends nothing for this long between requests is closed.
  std::chrono::milliseconds idle{30000};
  // The longest a request may take to arrive, and a reply to leave.
  std::chrono::milliseconds transfer{60000};
};

// The certificate chain and private key (PEM) of a server that speaks TLS.
struct TlsIdentity {
  std::string certificateChainPem;
  std::string privateKeyPem;
};

class HttpServer {
 public:
  // Listens at `endpoint` (port 0: a free port) and serves requests with `handler`, over TLS
  // with `tls` when given.
  HttpServer(const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& endpoint,
             Handler handler, ServerLimits limits = {}, std::optional<TlsIdentity> tls = std::nullopt);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Stops the server.
  ~HttpServer();

  // The address the server listens at, with the port it got.
  boost::asio::ip::tcp::endpoint endpoint() const;
  // Stops listening, closes every connection and ends every delivery's wait; the event loop can
  // then run dry. Idempotent.
  void stop();

 private:
  std::shared_ptr<struct HttpServerState> state_;
};

}  // namespace cairnfield::devservice
