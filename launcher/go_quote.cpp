/*
 * Builds a quoted copy of a text by taking one UTF-8 sequence at a time off its front. Each
 * sequence is decoded, then either copied as it stands or replaced by the shortest escape that
 * applies, with the printable table deciding between the two. Bytes that do not decode are escaped
 * one by one, so input of any kind gives a result.
 */
#include "launcher/go_quote.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <utility>

namespace cairnfield::launcher {
namespace {

constexpr std::pair<char32_t, char32_t> kPrintableRanges[] = {
#include "launcher/printable_ranges.inc"
};

bool isPrintable(char32_t codePoint) {
  // Finds the first range that starts after the code point; only the range before it can hold the
  // code point, and there may be none. This relies on the table being sorted and free of overlaps.
  const auto after = std::upper_bound(std::begin(kPrintableRanges), std::end(kPrintableRanges), codePoint,
                                      [](char32_t value, const auto& range) { return value < range.first; });
  return after != std::begin(kPrintableRanges) && codePoint <= std::prev(after)->second;
}

// Decodes one UTF-8 sequence at the start of `text`: the code point and its length, or length 0 when the
// bytes there are not valid UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
std::pair<char32_t, std::size_t> decodeUtf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // c0 and c1 could only begin overlong forms of ASCII, and leads above f4 only values past
  // U+10FFFF, so none of them is accepted.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, value = lead & 0x1f, minimum = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, value = lead & 0x0f, minimum = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return {0, 0};
  }
  if (text.size() < length) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return {0, 0};
    // Each continuation byte adds six low bits: c3 a9 starts with 3 and gives 3 << 6 | 0x29 =
    // 0xe9.
    value = value << 6 | (byte(i) & 0x3f);
  }
  // `minimum` is the smallest value that needs this length: e0 80 af gives 0x2f, below 0x800, and
  // is refused as overlong.
  if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return {0, 0};
  return {value, length};
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Highest digit first, leading zeros kept: 0xa0 in four digits takes shifts 12, 8, 4 and 0 and
  // gives 00a0.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kDigits[(value >> shift) & 0xf]);
}

}  // namespace

std::string goQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const auto [codePoint, length] = decodeUtf8(text);
    if (length == 0) {
      out += "\\x";
      appendHex(out, static_cast<std::uint8_t>(text[0]), 2);
      // Only one byte is dropped, so decoding resumes at the very next one and a valid character
      // after a bad byte is kept.
      text.remove_prefix(1);
      continue;
    }
    const std::string_view sequence = text.substr(0, length);
    text.remove_prefix(length);
    // Tested before printability, since a printable character is copied bare and a bare quote
    // would end the quoted text early.
    if (codePoint == '"' || codePoint == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(codePoint));
      continue;
    }
    if (isPrintable(codePoint)) {
      out += sequence;
      continue;
    }
    // `continue` moves the outer loop on to the next character; only the default case reaches the
    // hexadecimal escapes below.
    switch (codePoint) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (codePoint < ' ' || codePoint == 0x7f) {
      out += "\\x";
      appendHex(out, codePoint, 2);
    } else if (codePoint < 0x10000) {
      out += "\\u";
      appendHex(out, codePoint, 4);
    } else {
      out += "\\U";
      appendHex(out, codePoint, 8);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace cairnfield::launcher
