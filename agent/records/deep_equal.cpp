/*
 * Compares two JSON values by walking both trees together, stopping at the first difference.
 */
#include "agent/records/deep_equal.hpp"

namespace cairnfield {

bool deepEqual(const Json& a, const Json& b) {
  // Must come before the type test, which would tell 120 from 120.0.
  if (a.is_number() && b.is_number()) return a == b;  // integer and float forms compare by value
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      // Keys are unique, so equal sizes plus each key of a found in b prove equal key sets.
      if (a.size() != b.size()) return false;
      for (const auto& [key, value] : a.items()) {
        const auto other = b.find(key);
        if (other == b.end() || !deepEqual(value, *other)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!deepEqual(a[i], b[i])) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace cairnfield
