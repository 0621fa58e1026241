#pragma once
// Quoting for the POSIX shell.

#include <string>
#include <string_view>

namespace cairnfield {

// `word` in single quotes, each single quote in it written '\'': one word with exactly that text.
inline std::string posixQuoted(std::string_view word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace cairnfield
