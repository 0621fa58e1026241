// The loopback test server: accept loop, sessions (plain or TLS), routing and scripted replies.

#include "tests/support/http_test_server.hpp"

#include "agent/base/text.hpp"
#include "agent/http/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <list>
#include <map>
#include <stdexcept>
#include <type_traits>

namespace cairnfield::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPieceSize = 64 * 1024;

// One client connection; the server's stop closes it and ends its waits.
struct Session {
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  asio::steady_timer timer;
  bool closed = false;

  Session(tcp::socket socket, asio::ssl::context* tlsContext) : timer(socket.get_executor()) {
    if (tlsContext) {
      tls.emplace(std::move(socket), *tlsContext);
    } else {
      plain.emplace(std::move(socket));
    }
  }

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  void close() {
    closed = true;
    boost::system::error_code ignored;
    lowest().socket().close(ignored);
    timer.cancel();
  }

  // Waits `duration`; false when the connection was closed meanwhile.
  asio::awaitable<bool> pause(std::chrono::milliseconds duration) {
    timer.expires_after(duration);
    co_await timer.async_wait(kTuple);
    co_return !closed;
  }
};

// The body of a reply, from memory or from a file.
class BodySource {
 public:
  explicit BodySource(const Reply& reply) : text_(reply.body) {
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
    if (!fromFile_) return text_.substr(offset, size);
    std::string piece(size, '\0');
    file_.read(piece.data(), static_cast<std::streamsize>(size));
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
  if (reply.reason) return *reply.reason;
  auto status = http::int_to_status(static_cast<unsigned>(reply.status));
  return status == http::status::unknown ? std::string() : std::string(http::obsolete_reason(status));
}

template <class Stream>
asio::awaitable<bool> writeText(Stream& stream, const std::string& text) {
  auto [error, written] = co_await asio::async_write(stream, asio::buffer(text), kTuple);
  co_return !error;
}

}  // namespace

struct HttpTestServerState {
  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  std::optional<asio::ssl::context> tls;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  Handler fallback;
  std::vector<RecordedRequest> requests;
  std::list<std::weak_ptr<Session>> sessions;
  std::uint16_t port = 0;
  bool stopped = false;

  explicit HttpTestServerState(const asio::any_io_executor& executor) : executor(executor), acceptor(executor) {}

  void stop() {
    if (stopped) return;
    stopped = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (auto& weak : sessions) {
      if (auto session = weak.lock()) session->close();
    }
    sessions.clear();
  }
};

namespace {

using State = std::shared_ptr<HttpTestServerState>;

// Closes the connection at the end of a reply: for TLS with close_notify, so that a body
// delimited by the close reads as complete.
template <class Stream>
asio::awaitable<void> closeGracefully(std::shared_ptr<Session> session, Stream& stream) {
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    co_await stream.async_shutdown(kTuple);
  } else {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
  session->close();
}

// Sends `reply`; false when the connection was closed on the way (by the reply's script or by
// the peer) and the session must end.
template <class Stream>
asio::awaitable<bool> writeReply(std::shared_ptr<Session> session, Stream& stream, Reply reply, bool headRequest,
                                 bool keepAlive) {
  if (reply.delayHead.count() > 0 && !co_await session->pause(reply.delayHead)) co_return false;

  BodySource body(reply);
  bool bodyAllowed = reply.status >= 200 && reply.status != 204 && reply.status != 304;
  bool chunked = reply.framing == Framing::chunked;
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonOf(reply) + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  if (bodyAllowed && reply.framing == Framing::length &&
      !cairnfield::http::hasHeader(reply.headers, "Content-Length")) {
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (bodyAllowed && chunked && !cairnfield::http::hasHeader(reply.headers, "Transfer-Encoding")) {
    head += "Transfer-Encoding: chunked\r\n";
  }
  if (!keepAlive) head += "Connection: close\r\n";
  head += "\r\n";
  if (!co_await writeText(stream, head)) co_return false;
  if (headRequest || !bodyAllowed) co_return true;

  std::uint64_t sent = 0;
  bool paused = false;
  for (;;) {
    if (reply.truncateAfter && sent >= *reply.truncateAfter) {
      session->close();
      co_return false;
    }
    if (reply.pauseAfter && !paused && sent >= *reply.pauseAfter) {
      paused = true;
      if (!co_await session->pause(reply.pauseFor)) co_return false;
    }
    const bool repeat = reply.endless && body.size() > 0;
    if (sent >= body.size() && !repeat) break;
    if (reply.trickle && !co_await session->pause(*reply.trickle)) co_return false;
    // The offset in the body and the end of this piece within it.
    const std::uint64_t offset = repeat ? sent % body.size() : sent;
    std::uint64_t end = body.size();
    if (reply.truncateAfter) end = std::min(end, offset + (*reply.truncateAfter - sent));
    if (reply.pauseAfter && !paused) end = std::min(end, offset + (*reply.pauseAfter - sent));
    const std::size_t pieceSize = reply.trickle ? 1 : kPieceSize;
    std::string piece = body.read(offset, static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, end - offset)));
    sent += piece.size();
    if (chunked) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      piece = size + piece + "\r\n";
    }
    if (!co_await writeText(stream, piece)) co_return false;
  }
  if (chunked && !co_await writeText(stream, "0\r\n\r\n")) co_return false;
  co_return true;
}

template <class Stream>
asio::awaitable<void> serveOn(State state, std::shared_ptr<Session> session, Stream& stream) {
  std::optional<std::string> serverName;
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (error) co_return;
    if (const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name)) serverName = name;
  }
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(boost::none);
    auto [error, read] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (error || state->stopped) co_return;
    const auto& message = parser.get();
    RecordedRequest request{
        std::string(message.method_string()), std::string(message.target()), {}, message.body(), serverName};
    for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
    state->requests.push_back(request);

    // A copy, so that the handler lives through its wait even if its route is replaced.
    Handler handler = state->fallback;
    if (auto route = state->routes.find({request.method, request.path()}); route != state->routes.end()) {
      handler = route->second;
    }
    Reply reply;
    if (!handler) {
      reply = Reply::text("no route for " + request.method + " " + request.path(), 404);
    } else {
      try {
        reply = co_await handler(request);
      } catch (const std::exception& error) {
        reply = Reply::text(error.what(), 500);
      }
    }
    if (state->stopped) co_return;

    bool keepAlive = message.keep_alive() && reply.framing != Framing::close;
    if (!co_await writeReply(session, stream, std::move(reply), message.method() == http::verb::head, keepAlive)) {
      co_return;
    }
    if (!keepAlive) {
      co_await closeGracefully(session, stream);
      co_return;
    }
  }
}

asio::awaitable<void> serve(State state, std::shared_ptr<Session> session) {
  try {
    if (session->tls) {
      co_await serveOn(state, session, *session->tls);
    } else {
      co_await serveOn(state, session, *session->plain);
    }
  } catch (const std::exception&) {
    // A broken connection or an unreadable body file ends the session; the client sees the break.
  }
  session->close();
}

asio::awaitable<void> acceptLoop(State state) {
  for (;;) {
    auto [error, socket] = co_await state->acceptor.async_accept(kTuple);
    if (error || state->stopped) co_return;
    auto session = std::make_shared<Session>(std::move(socket), state->tls ? &*state->tls : nullptr);
    std::erase_if(state->sessions, [](const auto& weak) { return weak.expired(); });
    state->sessions.push_back(session);
    asio::co_spawn(state->executor, serve(state, session), [](std::exception_ptr) {});
  }
}

Handler cannedHandler(Reply reply) {
  return [reply = std::move(reply)](RecordedRequest) -> asio::awaitable<Reply> { co_return reply; };
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [fieldName, value] : headers) {
    if (equalsIgnoreCase(fieldName, name)) return value;
  }
  return std::nullopt;
}

std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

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

Reply Reply::file(std::filesystem::path path, std::string contentType) {
  Reply reply;
  reply.headers = {{"Content-Type", std::move(contentType)}};
  reply.bodyFile = std::move(path);
  return reply;
}

HttpTestServer::HttpTestServer(const asio::any_io_executor& executor)
    : state_(std::make_shared<HttpTestServerState>(executor)) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  asio::co_spawn(executor, acceptLoop(state_), [](std::exception_ptr) {});
}

HttpTestServer::HttpTestServer(const asio::any_io_executor& executor, const CertifiedKey& identity)
    : HttpTestServer(executor) {
  state_->tls.emplace(asio::ssl::context::tls_server);
  state_->tls->use_certificate_chain(asio::buffer(identity.certificatePem));
  state_->tls->use_private_key(asio::buffer(identity.privateKeyPem), asio::ssl::context::pem);
}

HttpTestServer::~HttpTestServer() { stop(); }

void HttpTestServer::route(std::string method, std::string path, Reply reply) {
  route(std::move(method), std::move(path), cannedHandler(std::move(reply)));
}

void HttpTestServer::route(std::string method, std::string path, Handler handler) {
  state_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpTestServer::fallback(Handler handler) { state_->fallback = std::move(handler); }

std::uint16_t HttpTestServer::port() const { return state_->port; }

std::string HttpTestServer::url(std::string_view target) const {
  return std::string(state_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + std::string(target);
}

const std::vector<RecordedRequest>& HttpTestServer::requests() const { return state_->requests; }

void HttpTestServer::stop() { state_->stop(); }

}  // namespace cairnfield::testing
