#pragma once
// One text for any failure value: an error, a reply body, a text, nothing.

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/json.hpp"

namespace cairnfield {

// The messages of an error and of the causes nested in it (std::nested_exception), the error's
// own first: a standard error's what(), "Unknown Error" for any other error and for a null
// pointer. The chain ends at an error that holds no cause, made outside a handler or not
// nested at all, and at one that is no standard error.
std::vector<std::string> causeChain(const std::exception& error);
std::vector<std::string> causeChain(const std::exception_ptr& error);

// An error: the first message of its cause chain, so a validation error's issues ("<path>:
// <message>" joined by ", ") or any other error's message; a null pointer or an error that is
// no standard error gives "Unknown Error". The causes are not part of it: an error made from
// another one's description nests that error, and the printers of the chain show its causes.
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
