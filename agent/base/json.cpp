#include "agent/base/json.hpp"

#include <cmath>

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

}  // namespace cairnfield
