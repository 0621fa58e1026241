#pragma once
// One text for any failure value: an error, a reply body, a text, nothing.

#include <exception>
#include <string>
#include <string_view>

#include "agent/base/json.hpp"

namespace cairnfield {

// An error: a validation error's issues ("<path>: <message>" joined by ", "), any other
// error's message; a null pointer gives "Unknown Error".
std::string describeError(const std::exception_ptr& error);
std::string describeError(const std::exception& error);

// A JSON value: null, numbers and booleans give "Unknown Error"; a text is decoded as JSON and
// described again when that succeeds, else given as it is; an object with a member `error`
// gives the description of that member, else one with `message` the description of that;
// any other object or list gives its compact JSON text.
std::string describeError(const Json& value);

// A text, as a JSON string value.
std::string describeError(std::string_view text);

}  // namespace cairnfield
