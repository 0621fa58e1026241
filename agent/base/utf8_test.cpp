/*
 * Checks the decoder on single sequences at the edges of the valid ranges, then the functions that
 * walk a whole text with it. The table pins the length as well as the value, because the walkers
 * use that length to find the next start.
 */
#include "agent/base/utf8.hpp"

#include <gtest/gtest.h>

namespace cairnfield::utf8 {
namespace {

struct DecodeCase {
  const char* name;
  std::string bytes;
  char32_t codePoint;
  std::size_t length;
  bool valid;
};

TEST(Utf8, DecodesOneCodePointOrTheMaximalBrokenStart) {
  const DecodeCase cases[] = {
      {"ascii", "a", 'a', 1, true},
      {"two bytes", "\xC3\xA9", 0xE9, 2, true},
      {"three bytes", "\xE3\x80\x80", 0x3000, 3, true},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"largest scalar", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"stray continuation", "\x80", kReplacementCharacter, 1, false},
      {"overlong two-byte lead", "\xC0\xA0", kReplacementCharacter, 1, false},
      {"overlong three bytes", "\xE0\x80\xA0", kReplacementCharacter, 1, false},
      {"overlong four bytes", "\xF0\x80\x80\xA0", kReplacementCharacter, 1, false},
      {"surrogate", "\xED\xA0\x80", kReplacementCharacter, 1, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kReplacementCharacter, 1, false},
      {"cut at the end", "\xE3\x80", kReplacementCharacter, 2, false},
      {"broken by an ascii byte", "\xF0\x9F\x98!", kReplacementCharacter, 3, false},
  };
  for (const auto& c : cases) {
    const Decoded decoded = decodeAt(c.bytes, 0);
    EXPECT_EQ(decoded.codePoint, c.codePoint) << c.name;
    EXPECT_EQ(decoded.length, c.length) << c.name;
    EXPECT_EQ(decoded.valid, c.valid) << c.name;
    // Holds for the whole string because a valid case is exactly one sequence, and a broken one
    // already fails at its first byte's sequence.
    EXPECT_EQ(isValid(c.bytes), c.valid) << c.name;
  }
}

TEST(Utf8, SanitisingReplacesEachBrokenPieceOnce) {
  std::string out;
  appendSanitised(out, "a\xE3\x80-\xED\xA0\x80\xC3\xA9");
  // E3 80 is a good start cut short by "-", so it gives one U+FFFD. ED may not be followed by A0,
  // so ED, A0 and 80 are each read as a broken piece and give three.
  EXPECT_EQ(out, "a\xEF\xBF\xBD-\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9");
  EXPECT_EQ(decode("\xF0\x9F\x98\x80x"), (std::u32string{0x1F600, 'x'}));
}

}  // namespace
}  // namespace cairnfield::utf8
