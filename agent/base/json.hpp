#pragma once
// JSON values of the agent: nlohmann's ordered_json keeps the members in insertion order,
// so that records are written with their fields in the order the record lists them.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace cairnfield {

using Json = nlohmann::ordered_json;

// The number as JSON: a whole number within the exactly representable range becomes an
// integer (written without a fraction, "120"), anything else a float in its shortest form.
Json numberJson(double value);

// Two-space indented text with no line break at the end, as the agent's files hold it.
std::string toFileText(const Json& value);

// Compact text with no blanks, as request bodies and digests use it.
std::string toCompactText(const Json& value);

// The deepest nesting of arrays and objects that the agent reads: parsing and copying a value
// recurse once per level, and a few megabytes of brackets from a peer would exhaust the stack.
// No record of the agent nests deeper than a handful of levels.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Whether the arrays and objects of `text` nest no deeper than kMaxJsonDepth (brackets inside
// strings do not count).
bool nestsWithinLimit(std::string_view text);

// `text` parsed; a discarded value when it is not JSON or nests deeper than kMaxJsonDepth.
Json parseJson(std::string_view text);

// `text` parsed; throws nlohmann's parse error when it is not JSON, and std::runtime_error when
// it nests deeper than kMaxJsonDepth.
Json parseJsonOrThrow(std::string_view text);

}  // namespace cairnfield
