/*
 * Writes a double as decimal text by taking its shortest round-trip digits and exponent from
 * std::to_chars and placing the decimal point itself.
 */
#include "agent/base/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace cairnfield {

std::string numberText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Negative zero compares equal to zero too, so it loses its sign here.
  if (value == 0) return "0";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  // Shortest digits "d.ddd" and exponent "e±x", laid out the way script runtimes write numbers.
  std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  std::string sign;
  if (scientific.front() == '-') {
    sign = "-";
    scientific.remove_prefix(1);
  }
  std::size_t e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());
  int k = static_cast<int>(digits.size());
  int n = exponent + 1;  // position of the decimal point after the first n digits
  std::string out = sign;
  // Whole numbers: 1e20 has the digit "1" and n = 21, so 20 zeros follow; 1e21 gives n = 22 and
  // falls to the exponent form.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // 12.5 has the digits "125" and n = 2: two before the point, the rest after it.
    out += digits.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    // 0.000001 gives n = -5, so five zeros precede the digit; 1e-7 gives n = -6 and gets an
    // exponent.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += n - 1 < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

}  // namespace cairnfield
