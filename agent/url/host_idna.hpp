#pragma once
// Domain names to ASCII after UTS #46 with the options the WHATWG host parser uses
// (non-transitional, CheckBidi and CheckJoiners on, hyphen, STD3 and DNS-length rules off).

#include <optional>
#include <string>
#include <string_view>

namespace cairnfield::url {

// The ASCII form of `domain` (lower case, "xn--" labels for non-ASCII ones), or nothing when
// UTS #46 processing fails, the result is empty or it holds a forbidden domain code point.
std::optional<std::string> domainToAscii(std::u32string_view domain);

// Punycode (RFC 3492) of one label's code points, without the "xn--" prefix; nothing on overflow.
std::optional<std::string> punycodeEncode(std::u32string_view label);

// The code points of a Punycode label given without its "xn--" prefix; nothing when malformed.
std::optional<std::u32string> punycodeDecode(std::string_view encoded);

}  // namespace cairnfield::url
