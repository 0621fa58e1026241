// The test server: routing and the request record over devservice::HttpServer, and the delivery
// that writes a scripted reply.

#include "tests/support/http_test_server.hpp"

#include "agent/http/http_client.hpp"

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <limits>
#include <map>
#include <stdexcept>

namespace cairnfield::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// The most body bytes sent in one piece: a body of 150000 bytes goes out as 65536, 65536 and
// 18928.
constexpr std::size_t kPieceSize = 64 * 1024;

// The body of a reply, from memory or from a file.
class BodySource {
 public:
  // Keeps a reference to the reply's text, so the reply must outlive the source. Opening the file
  // and taking its size here makes a missing file fail before any byte of the head is sent.
  explicit BodySource(const Reply& reply) : text_(reply.body) {
    // Repeating needs a jump back to the start, which `read` does not do for files.
    if (reply.endless && !reply.bodyFile.empty()) {
      throw std::invalid_argument("an endless reply repeats `body`, not a file");
    }
    if (reply.bodyFile.empty()) {
      size_ = reply.body.size();
      return;
    }
    file_.open(reply.bodyFile, std::ios::binary);
    if (!file_) throw std::runtime_error("cannot open " + reply.bodyFile.string());
    size_ = std::filesystem::file_size(reply.bodyFile);
    fromFile_ = true;
  }

  std::uint64_t size() const { return size_; }

  // The next `size` bytes from `offset`; pieces are read in order.
  std::string read(std::uint64_t offset, std::size_t size) {
    // Only text in memory uses the offset; a file continues where the last read stopped.
    if (!fromFile_) return text_.substr(offset, size);
    std::string piece(size, '\0');
    file_.read(piece.data(), static_cast<std::streamsize>(size));
    // The size was taken at the start and may already be announced in the head, so a file that has
    // shrunk since is an error.
    if (static_cast<std::size_t>(file_.gcount()) != size) throw std::runtime_error("short read from a body file");
    return piece;
  }

 private:
  const std::string& text_;
  std::ifstream file_;
  std::uint64_t size_ = 0;
  bool fromFile_ = false;
};

std::string reasonOf(const Reply& reply) {
  // A reason that is set but empty is sent as empty; only an unset one falls back to the usual
  // phrase. A status without one, such as 299, gets an empty phrase.
  if (reply.reason) return *reply.reason;
  auto status = beast::http::int_to_status(static_cast<unsigned>(reply.status));
  return status == beast::http::status::unknown ? std::string() : std::string(beast::http::obsolete_reason(status));
}

// Sends `reply` as scripted; returns whether the connection carries another request.
asio::awaitable<bool> writeReply(devservice::Wire& wire, const Reply& reply, bool headRequest, bool clientKeepAlive) {
  // Here and below, a false result from the wire ends the reply and gives up the connection.
  if (reply.delayHead.count() > 0 && !co_await wire.pause(reply.delayHead)) co_return false;

  // With `Framing::close` the end of the connection marks the end of the body, so the connection
  // cannot be used again.
  const bool keepAlive = clientKeepAlive && reply.framing != Framing::close;
  BodySource body(reply);
  // HTTP gives 1xx, 204 and 304 responses no body, so they get neither a framing header nor body
  // bytes.
  const bool bodyAllowed = reply.status >= 200 && reply.status != 204 && reply.status != 304;
  const bool chunked = reply.framing == Framing::chunked;
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonOf(reply) + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  // A listed Content-Length is sent untouched, which lets a test announce a length that differs
  // from the body's.
  if (bodyAllowed && reply.framing == Framing::length &&
      !cairnfield::http::hasHeader(reply.headers, "Content-Length")) {
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (bodyAllowed && chunked && !cairnfield::http::hasHeader(reply.headers, "Transfer-Encoding")) {
    head += "Transfer-Encoding: chunked\r\n";
  }
  if (!keepAlive) head += "Connection: close\r\n";
  head += "\r\n";
  if (!co_await wire.send(head)) co_return false;
  // A HEAD request gets the same head as a GET would, length included, and stops here.
  if (headRequest || !bodyAllowed) co_return keepAlive;

  std::uint64_t sent = 0;
  bool paused = false;
  for (;;) {
    // Tested before the end of the body, so a limit equal to the body's size still cuts a chunked
    // reply before its terminator. A limit of 0 cuts right after the head, and one beyond the size
    // of a body that does not repeat has no effect.
    if (reply.truncateAfter && sent >= *reply.truncateAfter) {
      wire.abort();
      co_return false;
    }
    // Also tested before the end of the body: a pause at exactly the body's size holds back the
    // chunked terminator. The flag keeps the pause from recurring.
    if (reply.pauseAfter && !paused && sent >= *reply.pauseAfter) {
      paused = true;
      if (!co_await wire.pause(reply.pauseFor)) co_return false;
    }
    // An empty body cannot repeat, as the loop would never advance; it ends like an ordinary one.
    const bool repeat = reply.endless && body.size() > 0;
    if (sent >= body.size() && !repeat) break;
    if (reply.trickle && !co_await wire.pause(*reply.trickle)) co_return false;
    // The offset in the body and the end of this piece within it.
    const std::uint64_t offset = repeat ? sent % body.size() : sent;
    std::uint64_t end = body.size();
    // Cuts the piece so that it stops exactly at the limit. With a body of 10 bytes, 25 sent and a
    // limit of 28, the offset is 5 and the end is min(10, 5 + 3) = 8, so 3 bytes go out. The
    // subtraction cannot wrap, because the check above has left the loop once `sent` reaches the
    // limit.
    if (reply.truncateAfter) end = std::min(end, offset + (*reply.truncateAfter - sent));
    if (reply.pauseAfter && !paused) end = std::min(end, offset + (*reply.pauseAfter - sent));
    const std::size_t pieceSize = reply.trickle ? 1 : kPieceSize;
    std::string piece = body.read(offset, static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, end - offset)));
    // Counted before the chunk framing is added, so the limits refer to body bytes alone.
    sent += piece.size();
    if (chunked) {
      char size[32];
      // Chunk sizes are hexadecimal: a full piece of 65536 bytes starts with "10000". A piece
      // holds at least one byte here, so none is mistaken for the terminator.
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      piece = size + piece + "\r\n";
    }
    if (!co_await wire.send(piece)) co_return false;
  }
  if (chunked && !co_await wire.send("0\r\n\r\n")) co_return false;
  co_return keepAlive;
}

// A response that the server leaves wholly to the script of `reply`.
devservice::Response scripted(Reply reply) {
  devservice::Response response;
  // `writeReply` is a coroutine that takes the reply by reference, so the delivery function owns
  // the reply and must live until the writing ends.
  response.delivery = [reply = std::make_shared<const Reply>(std::move(reply))](devservice::Wire& wire,
                                                                                bool headRequest, bool keepAlive) {
    return writeReply(wire, *reply, headRequest, keepAlive);
  };
  return response;
}

Handler cannedHandler(Reply reply) {
  // Returns a copy, so the same reply serves any number of requests.
  return [reply = std::move(reply)](RecordedRequest) -> asio::awaitable<Reply> { co_return reply; };
}

// A test server lets every client take its time and send what it likes.
devservice::ServerLimits unbounded() {
  devservice::ServerLimits limits;
  // The request head keeps a finite limit, unlike the body; the two waits are long rather than
  // endless.
  limits.headBytes = 64 * 1024;
  limits.bodyBytes = std::numeric_limits<std::size_t>::max();
  limits.idle = Reply::kForever;
  limits.transfer = Reply::kForever;
  return limits;
}

}  // namespace

struct HttpTestRoutes {
  std::map<std::pair<std::string, std::string>, Handler> routes;
  Handler fallback;
  std::vector<RecordedRequest> requests;

  asio::awaitable<devservice::Response> answer(RecordedRequest request) {
    // Recorded before the handler runs, so requests that get 404, fail or still wait are in the
    // record too. This is a copy because the handler takes the original.
    requests.push_back(request);
    // A copy, so that the handler lives through its wait even if its route is replaced.
    Handler handler = fallback;
    // Matches method and path exactly, without the query: a HEAD request does not find a GET route
    // and goes to the fallback.
    if (auto route = routes.find({request.method, request.path()}); route != routes.end()) handler = route->second;
    if (!handler) co_return scripted(Reply::text("no route for " + request.method + " " + request.path(), 404));
    Reply reply;
    try {
      reply = co_await handler(std::move(request));
    } catch (const std::exception& error) {
      reply = Reply::text(error.what(), 500);
    }
    co_return scripted(std::move(reply));
  }
};

Reply Reply::text(std::string body, int status) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  reply.body = std::move(body);
  return reply;
}

Reply Reply::json(std::string body, int status) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = std::move(body);
  return reply;
}

Reply Reply::redirect(int status, std::string location) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"Location", std::move(location)}};
  return reply;
}

// The file is not opened here but when the reply is written, after the handler has returned; a
// missing file is therefore not turned into a 500 reply.
Reply Reply::file(std::filesystem::path path, std::string contentType) {
  Reply reply;
  reply.headers = {{"Content-Type", std::move(contentType)}};
  reply.bodyFile = std::move(path);
  return reply;
}

// Port 0 lets the system choose a free port, which is read back once the server is bound. The
// order of the members matters: `tls_` is read before `tls` is moved away, `routes_` exists before
// the callback copies it, and `port_` comes after `server_`.
HttpTestServer::HttpTestServer(const asio::any_io_executor& executor, std::optional<devservice::TlsIdentity> tls)
    : tls_(tls.has_value()),
      routes_(std::make_shared<HttpTestRoutes>()),
      server_(
          executor, {asio::ip::make_address("127.0.0.1"), 0},
          [routes = routes_](devservice::Request request) { return routes->answer(std::move(request)); }, unbounded(),
          std::move(tls)),
      port_(server_.endpoint().port()) {}

HttpTestServer::HttpTestServer(const asio::any_io_executor& executor) : HttpTestServer(executor, std::nullopt) {}

HttpTestServer::HttpTestServer(const asio::any_io_executor& executor, const CertifiedKey& identity)
    : HttpTestServer(executor, devservice::TlsIdentity{identity.certificatePem, identity.privateKeyPem}) {}

void HttpTestServer::route(std::string method, std::string path, Reply reply) {
  route(std::move(method), std::move(path), cannedHandler(std::move(reply)));
}

void HttpTestServer::route(std::string method, std::string path, Handler handler) {
  routes_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpTestServer::fallback(Handler handler) { routes_->fallback = std::move(handler); }

std::string HttpTestServer::url(std::string_view target) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + std::string(target);
}

// The live record, not a snapshot: it grows as requests arrive, and references to its elements may
// then become invalid.
const std::vector<RecordedRequest>& HttpTestServer::requests() const { return routes_->requests; }

}  // namespace cairnfield::testing
