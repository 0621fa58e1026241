#pragma once
// Internal to the HTTP client (included by its .cpp files only, as it brings in Beast): one
// connection that carries one request and its reply, over plain TCP, TLS or a unix domain socket,
// with the head's time limit and the cancel signal wired to closing the socket.

#include "agent/base/cancel_signal.hpp"
#include "agent/http/http_client.hpp"
#include "agent/url/url.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace cairnfield::http {

using OutgoingMessage = boost::beast::http::request<boost::beast::http::string_body>;
using IncomingMessage = boost::beast::http::response<boost::beast::http::buffer_body>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct Limits {
    std::optional<CancelSignal> cancel;
    // The signal of the request's Deadline on the reply's head, shared by every connection of
    // its redirects.
    std::optional<CancelSignal> headDeadline;
    std::chrono::milliseconds headTimeout{0};  // for the message of TimeoutError
  };

  // A connection to the host and port of `url` (http or https with a host), or plain to
  // `unixSocket` when given ("@" begins an abstract name), not yet opened. The head's time limit
  // and the cancel signal are watched from here on.
  static std::shared_ptr<Connection> create(const boost::asio::any_io_executor& executor, url::Url url,
                                            std::string displayUrl, Limits limits,
                                            std::optional<std::string> unixSocket = std::nullopt);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Resolves, connects (with TLS for https), sends `message` and reads the head of the reply
  // (skipping interim 1xx replies). Stops watching the head's time limit once the head is in.
  boost::asio::awaitable<void> exchange(OutgoingMessage message, bool headRequest);

  // The reply's head, after exchange.
  const IncomingMessage& head() const { return parser_->get(); }
  std::optional<std::uint64_t> contentLength() const;

  // Reads the next piece of the body into [data, data + size); 0 once the body is complete.
  boost::asio::awaitable<std::size_t> readBody(char* data, std::size_t size);

  // Closes the socket and stops watching the cancel signal. Idempotent.
  void close();

 private:
  using PlainStream = boost::beast::tcp_stream;
  using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
  using UnixStream = boost::asio::local::stream_protocol::socket;

  Connection(const boost::asio::any_io_executor& executor, url::Url url, std::string displayUrl, Limits limits,
             std::optional<std::string> unixSocket);

  // Resolves and connects, or connects to the unix socket.
  template <class Stream>
  boost::asio::awaitable<void> connectOn(Stream& stream);
  template <class Stream>
  boost::asio::awaitable<void> exchangeOn(Stream& stream, OutgoingMessage& message, bool headRequest);
  template <class Stream>
  boost::asio::awaitable<std::size_t> readBodyOn(Stream& stream, char* data, std::size_t size);

  PlainStream& lowestLayer();
  void closeSocket();
  void watchHeadDeadline();
  void stopWatchingHeadDeadline();
  // Closes everything after the time limit or the cancel signal; the pending step then fails.
  void abort();
  // Raises OperationCancelled or TimeoutError when either has happened.
  void throwIfAborted();
  // Raises the error of a failed step: the abort's error, or RequestError with the cause.
  // `reason` replaces the error's own message when given.
  [[noreturn]] void fail(const boost::system::error_code& error, const std::string& step,
                         const std::string& reason = {});
  [[noreturn]] void failHandshake(const boost::system::error_code& error);

  boost::asio::any_io_executor executor_;
  url::Url url_;
  std::string displayUrl_;
  std::string host_;  // as the resolver and the certificate check take it: IPv6 without brackets
  bool hostIsAddress_ = false;
  std::string port_;
  Limits limits_;
  std::optional<std::string> unixSocket_;

  boost::asio::ip::tcp::resolver resolver_;
  std::optional<boost::asio::ssl::context> tlsContext_;  // outlives the stream that uses it
  std::optional<PlainStream> plain_;
  std::optional<TlsStream> tls_;
  std::optional<UnixStream> unix_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::response_parser<boost::beast::http::buffer_body>> parser_;

  CancelSignal::Subscription headSubscription_;
  CancelSignal::Subscription cancelSubscription_;
  bool timedOut_ = false;
  bool cancelled_ = false;
};

}  // namespace cairnfield::http
