#pragma once
// The error of an unsuccessful reply from the service.

#include <optional>
#include <stdexcept>
#include <string>

#include "agent/base/json.hpp"

namespace cairnfield {

class HttpError : public std::runtime_error {
 public:
  HttpError(int status, std::string statusText, const std::string& message, std::optional<Json> data)
      : std::runtime_error(message), status_(status), statusText_(std::move(statusText)), data_(std::move(data)) {}

  // The error's name, as the console shows it where a name is wanted.
  static constexpr const char* kName = "HttpError";

  // The reply's status; 0 for a request that timed out or was cancelled.
  int status() const { return status_; }
  // The reply's reason phrase; "Request Timeout" for a timed-out or cancelled request.
  const std::string& statusText() const { return statusText_; }
  // The reply body as it was read (a JSON value, or a text held as a JSON string); absent for a
  // timed-out or cancelled request.
  const std::optional<Json>& data() const { return data_; }

 private:
  int status_;
  std::string statusText_;
  std::optional<Json> data_;
};

// A request that its own time limit ended before the reply's head came, as opposed to one that its
// caller cancelled; both carry the same status, reason phrase and message.
class RequestTimedOut : public HttpError {
 public:
  using HttpError::HttpError;
};

}  // namespace cairnfield
