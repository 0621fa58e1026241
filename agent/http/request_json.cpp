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

// The message of a refused reply: the described `error` member of a JSON object, the body
// itself when it is a non-empty text, otherwise status and reason phrase.
std::string refusalMessage(const Reply& reply) {
  if (reply.body.is_object() && reply.body.contains("error")) return describeError(reply.body);
  if (reply.body.is_string() && !reply.body.get_ref<const std::string&>().empty()) {
    return reply.body.get<std::string>();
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
    throw HttpError(0, "Request Timeout", "Request timed out after " + std::to_string(options.timeout.count()) + "ms",
                    std::nullopt);
  }

  const bool success = reply->status >= 200 && reply->status <= 299;
  const bool tolerated = std::find(options.noThrowStatusCodes.begin(), options.noThrowStatusCodes.end(),
                                   reply->status) != options.noThrowStatusCodes.end();
  if (!success && !tolerated) {
    throw HttpError(reply->status, reply->statusText, refusalMessage(*reply), reply->body);
  }
  if (success && !reply->isJson) {
    throw HttpError(reply->status, reply->statusText,
                    "expected a json response from " + url + " but received " +
                        reply->contentType.value_or("no content-type"),
                    reply->body);
  }
  co_return std::move(reply->body);
}

}  // namespace cairnfield
