#include "agent/base/json.hpp"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

namespace cairnfield {

Json numberJson(double value) {
  constexpr double kMaxSafeInteger = 9007199254740991.0;
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) <= kMaxSafeInteger) {
    // -0 is written as 0, as every JSON writer of the service does.
    return Json(static_cast<std::int64_t>(value));
  }
  return Json(value);
}

std::string toFileText(const Json& value) { return value.dump(2); }

std::string toCompactText(const Json& value) { return value.dump(); }

std::optional<std::string> jsonLimitBreach(std::string_view text) {
  // One pass over the structure outside strings: brackets and braces nest, and each comma, bracket
  // and brace that opens adds a value to the whole.
  std::size_t depth = 0;
  std::size_t values = 1;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return "JSON nests deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      if (++values > kMaxJsonValues) return "JSON holds more than " + std::to_string(kMaxJsonValues) + " values";
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    } else if (c == ',') {
      if (++values > kMaxJsonValues) return "JSON holds more than " + std::to_string(kMaxJsonValues) + " values";
    }
  }
  return std::nullopt;
}

Json parseJson(std::string_view text) {
  if (jsonLimitBreach(text)) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

Json parseJsonOrThrow(std::string_view text) {
  if (auto breach = jsonLimitBreach(text)) throw std::runtime_error(std::move(*breach));
  return Json::parse(text);
}

}  // namespace cairnfield
