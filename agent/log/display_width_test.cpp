/*
 * Checks displayWidth by running one parameterized test over a table of texts and the terminal
 * columns each should take. The cases cover plain and wide characters, zero-width marks, escape
 * sequences, emoji sequences and ill-formed UTF-8. Each row becomes a separate GoogleTest test
 * named after its label, so a wrong count points at one kind of text. A new case needs only a new
 * row.
 */
#include "agent/log/display_width.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

namespace cairnfield::log {
namespace {

// The name labels failures and also becomes the test's name, so it must stay unique once its
// punctuation and blanks are turned into underscores.
struct WidthCase {
  const char* name;
  std::string text;
  int width;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// WidthCase; without it a parameter would be printed as raw bytes.
void PrintTo(const WidthCase& c, std::ostream* out) { *out << c.name; }

class DisplayWidthTest : public ::testing::TestWithParam<WidthCase> {};

TEST_P(DisplayWidthTest, CountsTerminalColumns) {
  EXPECT_EQ(displayWidth(GetParam().text), GetParam().width) << GetParam().name;
}

// Widths add up over the whole text: "mixed line" is 2 for the emoji, 19 for the ASCII part with
// its blanks and 4 for the two ideographs, 25 in all. The "eight-bit csi" text is joined from two
// pieces because a hex escape takes every hex digit after it, so "31" would otherwise run into
// \x9b.
const WidthCase kWidthCases[] = {
    WidthCase{"empty", "", 0},
    WidthCase{"ascii", "cairnfield 10:42:07 AM", 22},
    WidthCase{"cjk ideographs", "日本語", 6},
    WidthCase{"hangul syllable", "한국", 4},
    WidthCase{"fullwidth latin", "\uff21\uff22", 4},
    WidthCase{"halfwidth katakana", "\uff71", 1},
    WidthCase{"ambiguous counts one", "\u00b1\u221a\u2192", 3},
    WidthCase{"unassigned ideograph defaults wide", "\U0002FFFD", 2},
    WidthCase{"combining acute", "e\u0301", 1},
    WidthCase{"lone combining mark", "\u0301\u0302", 0},
    WidthCase{"ideographic tone mark", "\u302a", 0},
    WidthCase{"conjoining jamo form one syllable", "\u1100\u1161\u11a8", 2},
    WidthCase{"controls", "a\tb\r\x7f", 2},
    WidthCase{"zero-width space and joiner", "a\u200b\u200db", 2},
    WidthCase{"variation selectors alone", "\ufe0f\ufe0e\U000E0100", 0},
    WidthCase{"sgr colour", "\x1b[36mcyan\x1b[39m", 4},
    WidthCase{"csi with private parameters", "\x1b[?25lx\x1b[2K", 1},
    WidthCase{"osc hyperlink with bell", "\x1b]8;;http://127.0.0.1/\alink\x1b]8;;\a", 4},
    WidthCase{"osc with string terminator", "\x1b]0;title\x1b\\t", 1},
    WidthCase{"charset selection", "\x1b(Bok", 2},
    WidthCase{"eight-bit csi", std::string("\xc2\x9b") + "31mx", 1},
    WidthCase{"emoji presentation", "\U0001f680\U0001f4e6", 4},
    WidthCase{"text-default symbol alone", "\u2139\u2714\u2699\u2764", 4},
    WidthCase{"text-default symbol with emoji selector", "\u2764\ufe0f", 2},
    WidthCase{"symbol with text selector", "\u2764\ufe0e", 1},
    WidthCase{"wide emoji with text selector stays wide", "\u231a\ufe0e", 2},
    WidthCase{"hammer and wrench without selector", "\U0001f6e0", 1},
    WidthCase{"skin tone modifier", "\U0001f44d\U0001f3fd", 2},
    WidthCase{"zwj family", "\U0001f468\u200d\U0001f469\u200d\U0001f467", 2},
    WidthCase{"zwj with modifier and selector", "\U0001f3c3\U0001f3fd\u200d\u2640\ufe0f", 2},
    WidthCase{"zwj with text-default element", "\U0001f441\u200d\U0001f5e8", 2},
    WidthCase{"dangling joiner", "\U0001f600\u200d", 2},
    WidthCase{"flag", "\U0001f1e9\U0001f1ea", 2},
    WidthCase{"two flags", "\U0001f1e9\U0001f1ea\U0001f1eb\U0001f1f7", 4},
    WidthCase{"lone regional indicator", "\U0001f1e9", 1},
    WidthCase{"subdivision flag", "\U0001f3f4\U000e0067\U000e0062\U000e0073\U000e0063\U000e0074\U000e007f", 2},
    WidthCase{"keycap", "1\ufe0f\u20e3", 2},
    WidthCase{"keycap without selector", "#\u20e3", 2},
    WidthCase{"digit alone", "1", 1},
    WidthCase{"mixed line", "\U0001f6dc reloading `caddy` 日本", 25},
    WidthCase{"invalid bytes", "a\xff\xc3", 3},
    WidthCase{"truncated sequence", "\xe6\x97", 2},
    WidthCase{"encoded surrogate", "\xed\xa0\x80", 3},
};

INSTANTIATE_TEST_SUITE_P(Texts, DisplayWidthTest, ::testing::ValuesIn(kWidthCases),
                         [](const ::testing::TestParamInfo<WidthCase>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             // Test names may hold only letters, digits and underscores, so
                             // "zero-width space and joiner" becomes
                             // "zero_width_space_and_joiner". The cast matters because isalnum is
                             // undefined for negative char values.
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace cairnfield::log
