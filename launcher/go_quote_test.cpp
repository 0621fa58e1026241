/*
 * Checks goQuote against a table of texts and their expected quoted forms. The cases run from
 * plain text through short escapes and unprintable characters to bytes that are not valid UTF-8,
 * so each kind of output is covered.
 */
#include "launcher/go_quote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cairnfield::launcher {
namespace {

TEST(GoQuote, QuotesAsGoDoes) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // The text with a NUL is given its length, 13, because a plain literal would end at the NUL.
  // Some literals are split in two because a \x escape takes in every hexadecimal digit that
  // follows: the b of "break" would otherwise join \xa0.
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"sub/lib.so", R"("sub/lib.so")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"tab\tnew\nline\rbell\a\b\f\v", R"("tab\tnew\nline\rbell\a\b\f\v")"},
      {std::string("nul\0esc\x1b del\x7f", 13), R"("nul\x00esc\x1b del\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
      {"no\xc2\xa0"
       "break",
       R"("no\u00a0break")"},                             // U+00A0 is a space, not printable
      {"soft\xc2\xadhyphen", R"("soft\u00adhyphen")"},    // U+00AD is a format character
      {"zero\xe2\x80\x8bwidth", R"("zero\u200bwidth")"},  // U+200B
      {"\xef\xbb\xbf"
       "bom",
       R"("\ufeffbom")"},                                     // U+FEFF
      {"private\xee\x80\x80", R"("private\ue000")"},          // U+E000
      {"plane16\xf4\x8f\xbf\xbf", R"("plane16\U0010ffff")"},  // a non-character
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                   // U+FFFD itself is printable
      {"bad\xff\xfe", R"("bad\xff\xfe")"},                    // not UTF-8
      {"cut\xe6\x97", R"("cut\xe6\x97")"},                    // a sequence cut short
      {"overlong\xc0\xaf", R"("overlong\xc0\xaf")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  // The expected form is printed on failure to tell which case it was.
  for (const Case& c : cases) EXPECT_EQ(goQuote(c.text), c.quoted) << c.quoted;
}

}  // namespace
}  // namespace cairnfield::launcher
