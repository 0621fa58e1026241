#pragma once
// JSON values of the agent: nlohmann's ordered_json keeps the members in insertion order,
// so that records are written with their fields in the order the record lists them.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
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

// The most values (arrays, objects, numbers, texts, literals) that the agent decodes from one
// text. Each takes some tens of bytes once decoded: the 32 MiB that a reply may hold, written as
// empty arrays, would take some 650 MiB and seconds of the event loop. A heartbeat reply with ten
// thousand projects holds some 240,000 values.
inline constexpr std::size_t kMaxJsonValues = 1 << 20;

// The limit that `text` breaks, worded ("JSON nests deeper than 512 levels", "JSON holds more than
// 1048576 values"); nothing when its arrays and objects nest no deeper than kMaxJsonDepth and it
// holds no more than kMaxJsonValues values, counted from above: one for the whole and one for each
// comma, bracket and brace that opens. Brackets, braces and commas inside strings are text.
std::optional<std::string> jsonLimitBreach(std::string_view text);

// `text` parsed; a discarded value when it is not JSON, nests deeper than kMaxJsonDepth or holds
// more than kMaxJsonValues values.
Json parseJson(std::string_view text);

// `text` parsed; throws nlohmann's parse error when it is not JSON, and std::runtime_error when
// it nests deeper than kMaxJsonDepth or holds more than kMaxJsonValues values.
Json parseJsonOrThrow(std::string_view text);

}  // namespace cairnfield
