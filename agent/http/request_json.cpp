#include "agent/http/request_json.hpp"

#include "agent/base/deadline.hpp"
#include "agent/base/describe_error.hpp"
#include "agent/base/pass_through.hpp"
#include "agent/http/http_error.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace cairnfield {

namespace asio = boost::asio;

namespace {

struct Reply {
  int status;
  std::string statusText;
  std::optional<std::string> contentType;
  bool isJson;
  Json body;  // decoded JSON, or the text as a JSON string
};

// The most of a refusal's message that the reply's body gives: any error that a service words
// fits, while a hostile page of megabytes is neither written to the log whole nor copied by every
// layer that reports it. The error's data keeps the whole body.
constexpr std::size_t kMaxRefusalMessageBytes = 4096;

// `text` when it fits kMaxRefusalMessageBytes; otherwise its start up to that size, cut between
// characters, and "… (<size> bytes)".
std::string shortened(std::string text) {
  if (text.size() <= kMaxRefusalMessageBytes) return text;
  const std::size_t size = text.size();
  std::size_t end = kMaxRefusalMessageBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;  // a continuation byte
  text.resize(end);
  return text + "… (" + std::to_string(size) + " bytes)";
}

// The message of a refused reply: the described `error` member of a JSON object, the body
// itself when it is a non-empty text, otherwise status and reason phrase; shortened.
std::string refusalMessage(const Reply& reply) {
  if (reply.body.is_object() && reply.body.contains("error")) return shortened(describeError(reply.body));
  if (reply.body.is_string() && !reply.body.get_ref<const std::string&>().empty()) {
    return shortened(reply.body.get<std::string>());
  }
  return std::to_string(reply.status) + " " + reply.statusText;
}

asio::awaitable<Reply> exchange(const std::string& url, RequestJsonOptions& options, Deadline& deadline) {
  http::Request request;
  request.method = options.method;
  request.url = url;
  if (!http::hasHeader(options.headers, "content-type"))
    request.headers.emplace_back("Content-Type", "application/json");
  request.headers.insert(request.headers.end(), options.headers.begin(), options.headers.end());
  request.body = options.body;
  request.redirect = options.redirect;
  request.cancel = deadline.signal();

  http::Response response = co_await http::send(std::move(request));
  deadline.stop();  // the limit covers the head only

  Reply reply{response.status(), response.statusText(), response.header("content-type"), false, nullptr};
  reply.isJson = reply.contentType && reply.contentType->find("application/json") != std::string::npos;
  if (reply.isJson) {
    try {
      reply.body = parseJson(co_await response.text());
      if (reply.body.is_discarded()) reply.body = nullptr;
    } catch (const http::BodyTooLargeError&) {
      // The agent's own cap refused the body, which is no body that could not be read: the
      // refusal, not a null, is what the caller must see.
      throw;
    } catch (const std::exception&) {
      if (mustPropagate(std::current_exception())) throw;
      reply.body = nullptr;  // a JSON body that cannot be read counts as null
    }
  } else {
    reply.body = co_await response.text();
  }
  co_return reply;
}

}  // namespace

asio::awaitable<Json> requestJsonValue(std::string url, RequestJsonOptions options) {
  // The caller's cancel request stops the request as the time limit does.
  Deadline deadline(co_await asio::this_coro::executor, options.timeout);
  CancelSignal::Subscription callerLink;
  if (options.signal) {
    callerLink = options.signal->onCancel([cancel = deadline.signal()]() mutable { cancel.cancel(); });
  }

  std::optional<Reply> reply;
  try {
    reply = co_await exchange(url, options, deadline);
  } catch (const OperationCancelled&) {
    const std::string message = "Request timed out after " + std::to_string(options.timeout.count()) + "ms";
    if (deadline.expired()) throw RequestTimedOut(0, "Request Timeout", message, std::nullopt);
    throw HttpError(0, "Request Timeout", message, std::nullopt);
  }

  const bool success = reply->status >= 200 && reply->status <= 299;
  const bool tolerated = std::find(options.noThrowStatusCodes.begin(), options.noThrowStatusCodes.end(),
                                   reply->status) != options.noThrowStatusCodes.end();
  // The body moves into the error: a reply may hold megabytes.
  if (!success && !tolerated) {
    const std::string message = refusalMessage(*reply);
    throw HttpError(reply->status, reply->statusText, message, std::move(reply->body));
  }
  if (success && !reply->isJson) {
    const std::string message =
        "expected a json response from " + url + " but received " + reply->contentType.value_or("no content-type");
    throw HttpError(reply->status, reply->statusText, message, std::move(reply->body));
  }
  co_return std::move(reply->body);
}

}  // namespace cairnfield
