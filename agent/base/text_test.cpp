/*
 * Checks the text helpers against fixed inputs, chosen mostly at the edges of what each accepts:
 * empty text, bytes outside ASCII, characters just past a range and numbers on both sides of a
 * change in notation.
 */
#include "agent/base/text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace cairnfield {
namespace {

TEST(Text, WhiteSpaceIsTheAsciiSetWhateverTheLocale) {
  // Failures print the character's code, since most of these characters would be invisible.
  for (char c : std::string(" \t\n\v\f\r")) EXPECT_TRUE(isWhiteSpace(c)) << int(c);
  // No-break space (Latin-1 0xA0), NUL and the UTF-8 bytes of U+3000 are not white space here.
  for (char c : std::string("a\0\xA0\xE3\x80\x80", 6)) EXPECT_FALSE(isWhiteSpace(c)) << int(c);
  EXPECT_EQ(trimmed("\r\n\t a b \v\f"), "a b");
  EXPECT_EQ(trimmed(" \t\n"), "");
  EXPECT_EQ(whiteSpaceFields("  3f2a\t*file.tar.gz \r"), (std::vector<std::string_view>{"3f2a", "*file.tar.gz"}));
  EXPECT_TRUE(whiteSpaceFields(" \n").empty());
  // Only the line feed splits, so the carriage return stays in its line; the empty line in the
  // middle is kept, while the final line feed adds none.
  EXPECT_EQ(splitLines("a\r\n\nb\n"), (std::vector<std::string_view>{"a\r", "", "b"}));
  EXPECT_EQ(splitLines("a"), (std::vector<std::string_view>{"a"}));
  EXPECT_TRUE(splitLines("").empty());
}

TEST(Text, CaseIsFoldedForAsciiLettersOnly) {
  EXPECT_TRUE(equalsIgnoreCase("Content-Type", "content-TYPE"));
  EXPECT_FALSE(equalsIgnoreCase("content-type", "content-typ"));
  EXPECT_FALSE(equalsIgnoreCase("\xC3\x89", "\xC3\xA9"));  // É and é: not ASCII
  EXPECT_FALSE(equalsIgnoreCase("@", "`"));                // 0x40 and 0x60 differ by the case bit
  EXPECT_EQ(toLowerAscii("Darwin-\xC3\x89Z"), "darwin-\xC3\x89z");
}

TEST(Text, HexDigitsBothWays) {
  EXPECT_EQ(hexValue('0'), 0);
  EXPECT_EQ(hexValue('f'), 15);
  EXPECT_EQ(hexValue('F'), 15);
  // The first letter past the hexadecimal range.
  EXPECT_EQ(hexValue('g'), -1);
  EXPECT_EQ(hexValue('\0'), -1);
  // The bytes 0x00 and 0x0f show that leading zeros are kept, and 0xa5 that the high half is
  // written first.
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(lowerHex(bytes), "000fa5ff");
}

TEST(Text, NumbersMustFillTheText) {
  EXPECT_EQ(parseNumber<int>("4711"), 4711);
  EXPECT_EQ(parseNumber<double>("12.5"), 12.5);
  // A text is refused when nothing can be read from its start, when something is left over after
  // the number, or when the value does not fit an int, as with the last one.
  for (const char* text : {"", " 1", "1 ", "+1", "1x", "99999999999"}) {
    EXPECT_EQ(parseNumber<int>(text), std::nullopt) << text;
  }
}

TEST(Text, NumbersInDecimalAsAScriptRuntimeWritesThem) {
  struct Case {
    double value;
    const char* text;
  };
  // The rows sit on both sides of each change of form: 123456789012345680000 has 21 digits before
  // the point and is written out, 1e21 would need 22 and gets an exponent. In the same way
  // 0.000001 is written out and 1e-7 is not.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {3.0, "3"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-8, "-2.5e-8"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const Case& c : cases) EXPECT_EQ(numberText(c.value), c.text);
}

}  // namespace
}  // namespace cairnfield
