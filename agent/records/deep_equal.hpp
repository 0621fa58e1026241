#pragma once
// Structural equality of record values: object keys in any order, lists in order, numbers by
// value, null equal only to null, a member holding null still counts as a key.

#include "agent/base/json.hpp"

namespace cairnfield {

// True when the two JSON values are structurally equal.
bool deepEqual(const Json& a, const Json& b);

// True when the two records are structurally equal; points in time compare by their instant
// because records write them in one canonical form.
template <class Record>
requires requires(const Record& record) {
  { record.toJson() } -> std::convertible_to<Json>;
}
bool deepEqual(const Record& a, const Record& b) { return deepEqual(a.toJson(), b.toJson()); }

}  // namespace cairnfield
