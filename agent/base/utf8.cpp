/*
 * Turns UTF-8 bytes into code points and back, with one decoder behind all the readers. isValid,
 * decode and appendSanitised each walk the text by calling decodeAt and moving on by the length it
 * returns, which is at least 1, so the loops end on broken input too. isValid stops at the first
 * broken piece, while the other two carry on with U+FFFD in its place.
 */
#include "agent/base/utf8.hpp"

namespace cairnfield::utf8 {

// After the UTF-8 decoder of the Encoding standard: the bytes allowed after a lead byte narrow
// for E0, ED, F0 and F4, which rules out overlong forms, surrogates and values above U+10FFFF;
// the byte that breaks a sequence is not part of it and is read again as the next start.
Decoded decodeAt(std::string_view text, std::size_t at) {
  // Where char is signed, the byte E3 would otherwise read as a negative number and match none of
  // the lead ranges below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned lead = byte(at);
  if (lead <= 0x7F) return {static_cast<char32_t>(lead), 1, true};
  int bytesNeeded = 0;
  char32_t codePoint = 0;
  unsigned lower = 0x80;
  unsigned upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    bytesNeeded = 1;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
    bytesNeeded = 2;
    codePoint = lead & 0xF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
    bytesNeeded = 3;
    codePoint = lead & 0x7;
  } else {
    return {kReplacementCharacter, 1, false};
  }
  std::size_t length = 1;
  for (int seen = 0; seen < bytesNeeded; ++seen) {
    // Only the bytes accepted so far are counted: E3 80 at the end of the text gives length 2.
    if (at + length >= text.size()) return {kReplacementCharacter, length, false};
    const unsigned next = byte(at + length);
    if (next < lower || next > upper) return {kReplacementCharacter, length, false};
    // The narrowed range holds for the second byte alone; later ones may be anything from 80 to
    // BF.
    lower = 0x80;
    upper = 0xBF;
    // Each byte adds six bits: E3 80 80 starts as 3, becomes 0xC0, then 0x3000.
    codePoint = (codePoint << 6) | (next & 0x3F);
    ++length;
  }
  return {codePoint, length, true};
}

bool isValid(std::string_view input) {
  for (std::size_t i = 0; i < input.size();) {
    const Decoded decoded = decodeAt(input, i);
    if (!decoded.valid) return false;
    i += decoded.length;
  }
  return true;
}

std::u32string decode(std::string_view input) {
  std::u32string output;
  // A code point takes at least one byte, so the byte count is an upper bound.
  output.reserve(input.size());
  for (std::size_t i = 0; i < input.size();) {
    const Decoded decoded = decodeAt(input, i);
    output.push_back(decoded.codePoint);
    i += decoded.length;
  }
  return output;
}

void append(std::string& output, char32_t codePoint) {
  if (codePoint < 0x80) {
    output.push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    output.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
    output.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    // U+FFFD is written here: 0xE0 | 0xF, 0x80 | 0x3F and 0x80 | 0x3D give EF BF BD.
    output.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
    output.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    output.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    output.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
    output.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
    output.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    output.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

void appendSanitised(std::string& output, std::string_view input) {
  for (std::size_t i = 0; i < input.size();) {
    const Decoded decoded = decodeAt(input, i);
    append(output, decoded.codePoint);
    i += decoded.length;
  }
}

}  // namespace cairnfield::utf8
