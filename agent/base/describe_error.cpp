#include "agent/base/describe_error.hpp"

namespace cairnfield {

namespace {
constexpr const char* kUnknown = "Unknown Error";
}  // namespace

std::string describeError(const std::exception& error) {
  // A validation error's message already lists its issues in this form.
  return error.what();
}

std::string describeError(const std::exception_ptr& error) {
  if (!error) return kUnknown;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return describeError(e);
  } catch (...) {
    return kUnknown;
  }
}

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
