/*
 * Carries requests from the socket to the handler and replies back. The constructor binds the
 * listener and spawns an accept loop; the loop wraps each socket in a connection object and spawns
 * a coroutine that reads a request, awaits the handler, sends the reply and starts over while the
 * connection is kept. These coroutines share one state object through shared_ptr, so it can
 * outlive the server object. The state knows the connections only by weak pointers, to close the
 * living ones on a stop. Nothing here locks, so the event loop and calls to the server must not
 * run at the same time on different threads.
 */
#include "devservice/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <openssl/ssl.h>

#include <exception>
#include <list>
#include <type_traits>

#include "agent/base/describe_error.hpp"
#include "agent/base/text.hpp"

namespace cairnfield::devservice {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
// Makes an awaited operation return its error code with its result instead of throwing, so that a
// broken connection is an ordinary branch in the code below.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

// Without a "?" find gives npos and substr returns the whole target. "/a?b=1" gives "/a".
std::string Request::path() const { return target.substr(0, target.find('?')); }

std::string Request::query() const {
  const std::size_t mark = target.find('?');
  return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

// The braces fill the fields of Response by position, here and in the functions below: status,
// headers, body, file, delivery. A change to their order must be followed in each.
Response Response::json(const Json& body, int status) {
  return {status, {{"Content-Type", "application/json"}}, toCompactText(body), {}, {}};
}

Response Response::error(int status, std::string_view error) { return json(Json{{"error", error}}, status); }

Response Response::html(std::string body, int status) {
  return {status, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(body), {}, {}};
}

Response Response::text(std::string body, int status) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body), {}, {}};
}

// The file is not touched here. It is opened when the reply is written, and one that cannot be
// opened then becomes a 404.
Response Response::fromFile(std::filesystem::path path, std::string contentType) {
  return {200, {{"Content-Type", std::move(contentType)}}, {}, std::move(path), {}};
}

// One client connection, plain or TLS. The server's stop closes it, which also ends the waits of
// a delivery on it.
struct ServerConnection {
  // The constructor fills exactly one of these two streams, and lowest() relies on it.
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  // Times a delivery's pauses. It belongs to the connection so that close() can cut a pause short.
  asio::steady_timer timer;
  bool closed = false;

  // The timer takes its executor in the initialiser list, before the body moves the socket away.
  ServerConnection(tcp::socket socket, asio::ssl::context* tlsContext) : timer(socket.get_executor()) {
    if (tlsContext) {
      tls.emplace(std::move(socket), *tlsContext);
    } else {
      plain.emplace(std::move(socket));
    }
  }

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  // Pending reads and writes end with an error once the socket is closed. The flag tells a
  // delivery that its wait was cut short, since a pause does not look at the timer's error.
  // Calling this again does no harm: serveConnection does so after a stop has closed the
  // connection.
  void close() {
    closed = true;
    boost::system::error_code ignored;
    lowest().socket().close(ignored);
    timer.cancel();
  }
};

struct HttpServerState {
  tcp::acceptor acceptor;
  Handler handler;
  ServerLimits limits;
  // Empty for a plain server. The constructor fills it before spawning the accept loop, which
  // chooses the kind of each connection by it.
  std::optional<asio::ssl::context> tls;
  std::list<std::weak_ptr<ServerConnection>> connections;
  bool stopped = false;

  HttpServerState(const asio::any_io_executor& executor, Handler handler, ServerLimits limits)
      : acceptor(executor), handler(std::move(handler)), limits(limits) {}

  // The flag is set before anything is closed, because the coroutines woken by the closing read it
  // to tell a stop from an ordinary error. A handler that is still running is not interrupted;
  // serveOn drops its reply when it returns.
  void stop() {
    if (stopped) return;
    stopped = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (auto& weak : connections) {
      if (auto connection = weak.lock()) connection->close();
    }
    connections.clear();
  }
};

namespace {

using State = std::shared_ptr<HttpServerState>;

// Used with if constexpr, so that the handshake and the TLS shutdown are not compiled for a plain
// stream, which has neither.
template <class Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, beast::tcp_stream>;

// Copies everything out of the parser's message, so the handler owns a request that does not
// depend on the connection's buffers. A header sent twice gives two entries.
Request requestOf(const http::request<http::string_body>& message, const std::string& remoteAddress,
                  const std::optional<std::string>& serverName) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
  request.body = message.body();
  request.remoteAddress = remoteAddress;
  request.serverName = serverName;
  return request;
}

// set() replaces, so of two reply headers with the same name the later one is sent. keep_alive()
// comes last so that the Connection header agrees with what the server is about to do, whatever
// the reply's own headers say.
template <class Body>
void fillHead(http::response<Body>& message, const Response& response, bool keepAlive) {
  message.result(static_cast<unsigned>(response.status));
  message.version(11);
  for (const auto& [name, value] : response.headers) message.set(name, value);
  message.keep_alive(keepAlive);
}

// Writes `response` with Beast's serializer; false when the connection broke.
template <class Stream>
asio::awaitable<bool> writeResponse(Stream& stream, const Response& response, bool keepAlive,
                                    std::chrono::milliseconds limit) {
  // One deadline for the whole reply; it is not renewed as parts of the body go out.
  beast::get_lowest_layer(stream).expires_after(limit);
  if (!response.file.empty()) {
    http::response<http::file_body> message;
    beast::error_code error;
    // Opened before any byte is sent, while a failure can still become a 404, and before
    // prepare_payload, which takes the Content-Length from the file's size.
    message.body().open(response.file.c_str(), beast::file_mode::scan, error);
    if (!error) {
      fillHead(message, response, keepAlive);
      message.prepare_payload();
      auto [writeError, written] = co_await http::async_write(stream, message, kTuple);
      co_return !writeError;
    }
    // Goes only one level deep, since an error reply names no file.
    co_return co_await writeResponse(stream, Response::error(404, "not found"), keepAlive, limit);
  }
  http::response<http::string_body> message;
  fillHead(message, response, keepAlive);
  message.body() = response.body;
  message.prepare_payload();
  auto [writeError, written] = co_await http::async_write(stream, message, kTuple);
  co_return !writeError;
}

// A delivery's view of the connection under `stream`.
template <class Stream>
class StreamWire final : public Wire {
 public:
  // Holds references only. serveOn makes the wire for a single delivery, which must not keep it
  // after returning.
  StreamWire(Stream& stream, ServerConnection& connection) : stream_(stream), connection_(connection) {}

  // The flag is checked even after a write without error, because the connection may have been
  // closed between the write's end and this coroutine's turn.
  asio::awaitable<bool> send(std::string_view bytes) override {
    auto [error, written] = co_await asio::async_write(stream_, asio::buffer(bytes), kTuple);
    co_return !error && !connection_.closed;
  }

  // The wait ends the same way by expiry and by cancellation, so only the flag tells them apart.
  // One pause at a time: setting the expiry cancels a wait still pending on the timer.
  asio::awaitable<bool> pause(std::chrono::milliseconds duration) override {
    connection_.timer.expires_after(duration);
    co_await connection_.timer.async_wait(kTuple);
    co_return !connection_.closed;
  }

  void abort() override { connection_.close(); }

 private:
  Stream& stream_;
  ServerConnection& connection_;
};

// Ends the connection after its last reply: over TLS with close_notify, so that a body delimited
// by the close reads as complete.
template <class Stream>
asio::awaitable<void> closeGracefully(ServerConnection& connection, Stream& stream) {
  if constexpr (kIsTls<Stream>) {
    // Also waits for the client's own close_notify, under the deadline last set on the stream, so
    // a silent client cannot hold the connection. The result does not matter, as the close follows
    // either way.
    co_await stream.async_shutdown(kTuple);
  } else {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
  connection.close();
}

// Serves one request after another until the client leaves, a limit is passed, a reply ends the
// connection or the server stops. `stream` is a part of `connection`, whose shared pointer keeps
// it alive across the waits. A bare co_return leaves the closing to serveConnection;
// closeGracefully is for the paths where a last reply went out whole.
template <class Stream>
asio::awaitable<void> serveOn(State state, std::shared_ptr<ServerConnection> connection, Stream& stream) {
  // Asking for the address fails when the client is already gone; the address is then empty and
  // the next read finds the break.
  boost::system::error_code endpointError;
  const auto remote = connection->lowest().socket().remote_endpoint(endpointError);
  const std::string remoteAddress = endpointError ? std::string() : remote.address().to_string();
  std::optional<std::string> serverName;
  if constexpr (kIsTls<Stream>) {
    beast::get_lowest_layer(stream).expires_after(state->limits.transfer);
    auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (error) co_return;
    // The name is known only after the handshake, and the pointer is null when the client sent
    // none.
    if (const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name)) serverName = name;
  }
  // Lives outside the loop because a read may take in the start of the next request, which would
  // be lost with a fresh buffer. The parser handles a single message and is made anew each time.
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(state->limits.headBytes));
    parser.body_limit(state->limits.bodyBytes);
    // The idle limit covers the wait for a request's first byte, the transfer limit the rest.
    beast::get_lowest_layer(stream).expires_after(first ? state->limits.transfer : state->limits.idle);
    auto [headError, headBytes] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    // A refusal for size ends the connection, here and for the body below: the unread rest of the
    // request would otherwise be taken for the next one.
    if (headError == http::error::header_limit) {
      if (co_await writeResponse(stream, Response::error(431, "request head too large"), false,
                                 state->limits.transfer)) {
        co_await closeGracefully(*connection, stream);
      }
      co_return;
    }
    // A client that closed between requests, an expired deadline and a malformed head all end here
    // without a reply.
    if (headError) co_return;
    // The limit starts anew for the body. With the default of 60 seconds a first request may take
    // 60 for its head and 60 more for its body.
    beast::get_lowest_layer(stream).expires_after(state->limits.transfer);
    auto [bodyError, bodyBytes] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (bodyError == http::error::body_limit) {
      if (co_await writeResponse(stream, Response::error(413, "request body too large"), false,
                                 state->limits.transfer)) {
        co_await closeGracefully(*connection, stream);
      }
      co_return;
    }
    if (bodyError) co_return;

    const auto& message = parser.get();
    bool keepAlive = message.keep_alive();
    Response response;
    // The request has been read completely by now, so the connection can stay in use after a
    // handler's failure.
    try {
      response = co_await state->handler(requestOf(message, remoteAddress, serverName));
    } catch (const std::exception& error) {
      response = Response::error(500, describeError(error));
    }
    // The server may have stopped while the handler was awaited, and the connection is then closed
    // already.
    if (state->stopped) co_return;
    if (response.delivery) {
      beast::get_lowest_layer(stream).expires_after(state->limits.transfer);
      StreamWire<Stream> wire(stream, *connection);
      // The delivery's answer replaces the client's wish, as only it knows whether its bytes left
      // the connection fit for another request.
      keepAlive = co_await response.delivery(wire, message.method() == http::verb::head, keepAlive);
      if (connection->closed) co_return;
    } else if (!co_await writeResponse(stream, response, keepAlive, state->limits.transfer)) {
      co_return;
    }
    if (!keepAlive) {
      co_await closeGracefully(*connection, stream);
      co_return;
    }
  }
}

// The shared pointer held here and in serveOn keeps the connection alive; the server's list does
// not, so the connection is freed once its coroutine is done.
asio::awaitable<void> serveConnection(State state, std::shared_ptr<ServerConnection> connection) {
  try {
    if (connection->tls) {
      co_await serveOn(state, connection, *connection->tls);
    } else {
      co_await serveOn(state, connection, *connection->plain);
    }
  } catch (const std::exception&) {
    // Only a delivery throws (a body file it cannot read); the client sees the connection break.
  }
  connection->close();
}

asio::awaitable<void> acceptLoop(State state) {
  for (;;) {
    auto [error, socket] = co_await state->acceptor.async_accept(kTuple);
    // Checked before the error, so that a socket accepted just as the server stopped is dropped
    // instead of served.
    if (state->stopped) co_return;
    if (error) {
      if (error == asio::error::operation_aborted) co_return;
      continue;  // a client that went away before it was accepted, or a full descriptor table
    }
    auto connection = std::make_shared<ServerConnection>(std::move(socket), state->tls ? &*state->tls : nullptr);
    // Finished connections are swept out at each accept, which keeps the list from growing with
    // every client ever served.
    state->connections.remove_if([](const auto& weak) { return weak.expired(); });
    state->connections.push_back(connection);
    asio::co_spawn(state->acceptor.get_executor(), serveConnection(state, connection), asio::detached);
  }
}

}  // namespace

// The calls that load the certificate and set up the listener throw on failure, so a port already
// taken shows here and no server comes to exist. Clients that connect before the event loop runs
// wait in the listen queue.
HttpServer::HttpServer(const asio::any_io_executor& executor, const tcp::endpoint& endpoint, Handler handler,
                       ServerLimits limits, std::optional<TlsIdentity> tls)
    : state_(std::make_shared<HttpServerState>(executor, std::move(handler), limits)) {
  if (tls) {
    state_->tls.emplace(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain(asio::buffer(tls->certificateChainPem));
    state_->tls->use_private_key(asio::buffer(tls->privateKeyPem), asio::ssl::context::pem);
  }
  state_->acceptor.open(endpoint.protocol());
  // Has to precede bind, which it affects: a restarted server can take its port again while old
  // connections linger in TIME_WAIT.
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen(asio::socket_base::max_listen_connections);
  asio::co_spawn(executor, acceptLoop(state_), asio::detached);
}

HttpServer::~HttpServer() { stop(); }

// Asks the socket itself, which gives the real port when 0 was requested. It throws after a stop,
// as the acceptor is closed by then.
tcp::endpoint HttpServer::endpoint() const { return state_->acceptor.local_endpoint(); }

void HttpServer::stop() { state_->stop(); }

}  // namespace cairnfield::devservice
