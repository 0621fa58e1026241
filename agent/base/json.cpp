#include "agent/base/json.hpp"

#include <cmath>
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

namespace {

// Calls `visit` with each character of `text` outside strings (the quotes of a string included)
// until it returns false; returns false when it did.
template <class Visit>
bool visitStructure(std::string_view text, Visit visit) {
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
    } else if (!visit(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool nestsWithinLimit(std::string_view text) {
  std::size_t depth = 0;
  return visitStructure(text, [&](char c) {
    if (c == '[' || c == '{') return ++depth <= kMaxJsonDepth;
    if ((c == ']' || c == '}') && depth > 0) --depth;
    return true;
  });
}

bool countsWithinLimit(std::string_view text) {
  std::size_t values = 1;
  return visitStructure(text, [&](char c) {
    if (c == ',' || c == '[' || c == '{') return ++values <= kMaxJsonValues;
    return true;
  });
}

Json parseJson(std::string_view text) {
  if (!nestsWithinLimit(text) || !countsWithinLimit(text)) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

Json parseJsonOrThrow(std::string_view text) {
  if (!nestsWithinLimit(text)) {
    throw std::runtime_error("JSON nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  if (!countsWithinLimit(text)) {
    throw std::runtime_error("JSON holds more than " + std::to_string(kMaxJsonValues) + " values");
  }
  return Json::parse(text);
}

}  // namespace cairnfield
