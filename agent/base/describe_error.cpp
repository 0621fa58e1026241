#include "agent/base/describe_error.hpp"

namespace cairnfield {

namespace {

constexpr const char* kUnknown = "Unknown Error";

// The cause nested in `error`, or a null pointer. A nested_exception made outside a handler
// holds none; rethrowing it would terminate.
std::exception_ptr causeOf(const std::exception& error) {
  const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
  return nested != nullptr ? nested->nested_ptr() : nullptr;
}

// Appends the messages of `cause` and of the causes nested in it.
void appendCauses(std::exception_ptr cause, std::vector<std::string>& messages) {
  while (cause != nullptr) {
    try {
      std::rethrow_exception(cause);
    } catch (const std::exception& error) {
      messages.emplace_back(error.what());
      cause = causeOf(error);
    } catch (...) {
      messages.emplace_back(kUnknown);
      cause = nullptr;
    }
  }
}

}  // namespace

std::vector<std::string> causeChain(const std::exception& error) {
  std::vector<std::string> messages{error.what()};
  appendCauses(causeOf(error), messages);
  return messages;
}

std::vector<std::string> causeChain(const std::exception_ptr& error) {
  if (error == nullptr) return {kUnknown};
  std::vector<std::string> messages;
  appendCauses(error, messages);
  return messages;
}

std::string describeError(const std::exception& error) {
  // A validation error's message already lists its issues in this form.
  return error.what();
}

std::string describeError(const std::exception_ptr& error) { return causeChain(error).front(); }

std::string describeError(std::string_view text) {
  // Within parseJson's limits: a text of brackets nested millions deep, from a peer, is described
  // as itself, not decoded and written out again by recursion that would exhaust the stack.
  Json decoded = parseJson(text);
  if (decoded.is_discarded()) return std::string(text);
  // Each decoding strips one layer of quoting, so the descent always ends.
  return describeError(decoded);
}

std::string describeError(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return describeError(std::string_view(value.get_ref<const std::string&>()));
    case Json::value_t::object:
      if (const auto error = value.find("error"); error != value.end()) return describeError(*error);
      if (const auto message = value.find("message"); message != value.end()) return describeError(*message);
      return toCompactText(value);
    case Json::value_t::array:
      return toCompactText(value);
    default:
      return kUnknown;
  }
}

}  // namespace cairnfield
