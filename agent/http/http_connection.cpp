// One HTTP/1.1 exchange on its own connection, plain, TLS or over a unix domain socket.

#include "agent/http/http_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <exception>
#include <type_traits>
#include <utility>

namespace cairnfield::http {
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Large enough for any reply head the service or a release host sends; Beast's default is 8 KiB.
constexpr std::uint32_t kHeadLimit = 64 * 1024;
constexpr std::size_t kReadBufferSize = 64 * 1024;

// The cause of a RequestError: the step and the error's own words ("connect to host:443:
// Connection refused"), without the category number and source location that Boost appends.
class StepError : public boost::system::system_error {
 public:
  StepError(const boost::system::error_code& error, std::string message)
      : boost::system::system_error(error), message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace

std::shared_ptr<Connection> Connection::create(const asio::any_io_executor& executor, url::Url url,
                                               std::string displayUrl, Limits limits,
                                               std::optional<std::string> unixSocket) {
  std::shared_ptr<Connection> connection(
      new Connection(executor, std::move(url), std::move(displayUrl), std::move(limits), std::move(unixSocket)));
  std::weak_ptr<Connection> weak = connection;
  if (connection->limits_.cancel) {
    // Runs at once when the signal has already fired; exchange then raises OperationCancelled.
    connection->cancelSubscription_ = connection->limits_.cancel->onCancel([weak] {
      if (auto self = weak.lock()) {
        self->cancelled_ = true;
        self->abort();
      }
    });
  }
  connection->watchHeadDeadline();
  return connection;
}

Connection::Connection(const asio::any_io_executor& executor, url::Url url, std::string displayUrl, Limits limits,
                       std::optional<std::string> unixSocket)
    : executor_(executor),
      url_(std::move(url)),
      displayUrl_(std::move(displayUrl)),
      limits_(std::move(limits)),
      unixSocket_(std::move(unixSocket)),
      resolver_(executor) {
  host_ = url_.hostname();
  if (host_.size() >= 2 && host_.front() == '[') host_ = host_.substr(1, host_.size() - 2);
  boost::system::error_code notAddress;
  asio::ip::make_address(host_, notAddress);
  hostIsAddress_ = !notAddress;
  port_ = std::to_string(url_.portNumber().value_or(url::defaultPort(url_.scheme()).value_or(80)));

  if (unixSocket_) {
    unix_.emplace(executor_);
  } else if (url_.scheme() == "https") {
    tlsContext_.emplace(asio::ssl::context::tls_client);
    tlsContext_->set_verify_mode(asio::ssl::verify_peer);
    // The system's trust store; OpenSSL reads SSL_CERT_FILE and SSL_CERT_DIR here when set.
    boost::system::error_code ignored;
    tlsContext_->set_default_verify_paths(ignored);
    tls_.emplace(executor_, *tlsContext_);
  } else {
    plain_.emplace(executor_);
  }
}

Connection::~Connection() { close(); }

Connection::PlainStream& Connection::lowestLayer() { return tls_ ? beast::get_lowest_layer(*tls_) : *plain_; }

void Connection::closeSocket() {
  boost::system::error_code ignored;
  if (unix_) {
    unix_->close(ignored);
  } else {
    lowestLayer().socket().close(ignored);
  }
}

void Connection::watchHeadDeadline() {
  if (!limits_.headDeadline) return;
  std::weak_ptr<Connection> weak = weak_from_this();
  // Runs at once when the limit has already passed (between redirects).
  headSubscription_ = limits_.headDeadline->onCancel([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->timedOut_ = true;
    self->abort();
  });
}

void Connection::stopWatchingHeadDeadline() { headSubscription_.reset(); }

void Connection::abort() {
  resolver_.cancel();
  closeSocket();
  stopWatchingHeadDeadline();
}

void Connection::close() {
  cancelSubscription_.reset();
  stopWatchingHeadDeadline();
  closeSocket();
}

void Connection::throwIfAborted() {
  if (cancelled_) {
    close();
    throw OperationCancelled();
  }
  if (timedOut_) {
    close();
    throw TimeoutError("request to " + displayUrl_ + " timed out after " + std::to_string(limits_.headTimeout.count()) +
                       "ms");
  }
}

void Connection::fail(const boost::system::error_code& error, const std::string& step, const std::string& reason) {
  throwIfAborted();
  close();
  // The awaiting coroutine was cancelled (the agent's own aborts are handled above): the
  // cancellation passes unchanged, it is no failure of the request.
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
  try {
    throw StepError(error, step + ": " + (reason.empty() ? error.message() : reason));
  } catch (...) {
    std::throw_with_nested(RequestError("request to " + displayUrl_ + " failed"));
  }
}

void Connection::failHandshake(const boost::system::error_code& error) {
  std::string reason;
  long verifyResult = SSL_get_verify_result(tls_->native_handle());
  if (verifyResult != X509_V_OK) {
    reason = std::string("certificate verify failed (") + X509_verify_cert_error_string(verifyResult) + ")";
  }
  fail(error, "TLS handshake with " + host_, reason);
}

std::optional<std::uint64_t> Connection::contentLength() const {
  auto length = parser_->content_length();
  if (!length) return std::nullopt;
  return *length;
}

asio::awaitable<void> Connection::exchange(OutgoingMessage message, bool headRequest) {
  throwIfAborted();
  if (unix_) {
    co_await exchangeOn(*unix_, message, headRequest);
  } else if (tls_) {
    co_await exchangeOn(*tls_, message, headRequest);
  } else {
    co_await exchangeOn(*plain_, message, headRequest);
  }
}

template <class Stream>
asio::awaitable<void> Connection::connectOn(Stream& stream) {
  if constexpr (std::is_same_v<Stream, UnixStream>) {
    const std::string step = "connect to unix socket " + *unixSocket_;
    // An abstract name begins with a NUL byte on the wire, where the agent writes "@".
    std::string name = *unixSocket_;
    if (name.starts_with('@')) name.front() = '\0';
    asio::local::stream_protocol::endpoint endpoint;
    try {
      endpoint.path(name);
    } catch (const boost::system::system_error& tooLong) {
      fail(tooLong.code(), step);
    }
    auto [connectError] = co_await stream.async_connect(endpoint, kTuple);
    if (connectError) fail(connectError, step);
  } else {
    auto [resolveError, endpoints] = co_await resolver_.async_resolve(host_, port_, kTuple);
    if (resolveError) fail(resolveError, "resolve " + host_);
    throwIfAborted();

    auto [connectError, endpoint] = co_await lowestLayer().async_connect(endpoints, kTuple);
    if (connectError) fail(connectError, "connect to " + url_.host());
  }
  throwIfAborted();
}

template <class Stream>
asio::awaitable<void> Connection::exchangeOn(Stream& stream, OutgoingMessage& message, bool headRequest) {
  co_await connectOn(stream);

  if constexpr (std::is_same_v<Stream, TlsStream>) {
    SSL* ssl = stream.native_handle();
    X509_VERIFY_PARAM* verify = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(verify, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Server Name Indication carries host names only; an address is checked against the
    // certificate's IP entries instead of its DNS names.
    bool named = hostIsAddress_ ? X509_VERIFY_PARAM_set1_ip_asc(verify, host_.c_str()) == 1
                                : X509_VERIFY_PARAM_set1_host(verify, host_.c_str(), host_.size()) == 1 &&
                                      SSL_set_tlsext_host_name(ssl, host_.c_str()) == 1;
    if (!named) fail(asio::ssl::error::make_error_code(asio::ssl::error::unspecified_system_error), "TLS setup");
    auto [handshakeError] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
    if (handshakeError) {
      throwIfAborted();
      failHandshake(handshakeError);
    }
    throwIfAborted();
  }

  auto [writeError, written] = co_await beast::http::async_write(stream, message, kTuple);
  if (writeError) fail(writeError, "send request");
  throwIfAborted();

  // Beast reads at most the buffer's free capacity at a time: without room, body reads come in
  // pieces of 512 bytes.
  buffer_.reserve(kReadBufferSize);
  for (;;) {
    parser_.emplace();
    parser_->header_limit(kHeadLimit);
    parser_->body_limit(boost::none);
    if (headRequest) parser_->skip(true);
    auto [readError, read] = co_await beast::http::async_read_header(stream, buffer_, *parser_, kTuple);
    if (readError) fail(readError, "read reply head");
    throwIfAborted();
    int status = parser_->get().result_int();
    // Interim replies (100 Continue, 103 Early Hints) precede the real one.
    if (status < 100 || status >= 200 || status == 101) break;
  }
  stopWatchingHeadDeadline();
}

asio::awaitable<std::size_t> Connection::readBody(char* data, std::size_t size) {
  throwIfAborted();
  if (unix_) co_return co_await readBodyOn(*unix_, data, size);
  if (tls_) co_return co_await readBodyOn(*tls_, data, size);
  co_return co_await readBodyOn(*plain_, data, size);
}

template <class Stream>
asio::awaitable<std::size_t> Connection::readBodyOn(Stream& stream, char* data, std::size_t size) {
  while (!parser_->is_done()) {
    auto& body = parser_->get().body();
    body.data = data;
    body.size = size;
    auto [error, read] = co_await beast::http::async_read_some(stream, buffer_, *parser_, kTuple);
    if (error == beast::http::error::need_buffer) error = {};
    if (error) fail(error, "read reply body");
    throwIfAborted();
    std::size_t received = size - parser_->get().body().size;
    if (received > 0) co_return received;
  }
  co_return 0;
}

}  // namespace cairnfield::http
