#pragma once
// The development service's HTTP/1.1 server: one coroutine per connection on the caller's event
// loop, keep-alive, bounded request heads and bodies, idle and transfer time limits, and replies
// from memory or streamed from a file.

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

  // The first value of the header `name` (any letter case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  // The target without its query, as sent (not decoded).
  std::string path() const;
  // The query without its "?", as sent.
  std::string query() const;
};

// A reply: a body from memory, or the file at `file` streamed from disk.
struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  std::filesystem::path file;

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

class HttpServer {
 public:
  // Listens at `endpoint` (port 0: a free port) and serves requests with `handler`.
  HttpServer(const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& endpoint,
             Handler handler, ServerLimits limits = {});
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Stops the server.
  ~HttpServer();

  // The address the server listens at, with the port it got.
  boost::asio::ip::tcp::endpoint endpoint() const;
  // Stops listening and closes every connection; the event loop can then run dry. Idempotent.
  void stop();

 private:
  std::shared_ptr<struct HttpServerState> state_;
};

}  // namespace cairnfield::devservice
