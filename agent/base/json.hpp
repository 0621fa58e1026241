#pragma once
// JSON values of the agent: nlohmann's ordered_json keeps the members in insertion order,
// so that records are written with their fields in the order the record lists them.

#include <nlohmann/json.hpp>

#include <string>

namespace cairnfield {

using Json = nlohmann::ordered_json;

// The number as JSON: a whole number within the exactly representable range becomes an
// integer (written without a fraction, "120"), anything else a float in its shortest form.
Json numberJson(double value);

// Two-space indented text with no line break at the end, as the agent's files hold it.
std::string toFileText(const Json& value);

// Compact text with no blanks, as request bodies and digests use it.
std::string toCompactText(const Json& value);

}  // namespace cairnfield
