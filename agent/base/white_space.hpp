#pragma once
// White space at the ends of texts that programs print.

#include <string_view>

namespace cairnfield {

// The ASCII white space that trimmed removes: blank, tab, line feed, vertical tab, form feed,
// carriage return.
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// `text` without white space at its start and end.
inline std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

}  // namespace cairnfield
