/*
 * Pins the exact bytes that paint returns for single spans, an empty text and nested spans.
 */
#include "agent/log/ansi.hpp"

#include <gtest/gtest.h>

namespace cairnfield::log {
namespace {

TEST(PaintTest, WrapsTextInOpenAndCloseCodes) {
  EXPECT_EQ(paint(Color::grey, "tag"), "\x1b[90mtag\x1b[39m");
  EXPECT_EQ(paint(Color::bgYellow, " WARN "), "\x1b[43m WARN \x1b[49m");
  EXPECT_EQ(paint(Color::underline, "word"), "\x1b[4mword\x1b[24m");
  EXPECT_EQ(paint(Color::cyan, ""), "");
}

TEST(PaintTest, NestedSpanOfTheSameKindHandsBackToTheOuterColour) {
  std::string inner = paint(Color::cyan, "b");
  // Both inner 39 codes become 90, so the last 90 stands directly before the final 39 with no text
  // between them.
  EXPECT_EQ(paint(Color::grey, "a" + inner + "c" + inner), "\x1b[90ma\x1b[36mb\x1b[90mc\x1b[36mb\x1b[90m\x1b[39m");
  // A background span leaves a nested foreground close alone.
  EXPECT_EQ(paint(Color::bgRed, paint(Color::black, " ERROR ")), "\x1b[41m\x1b[30m ERROR \x1b[39m\x1b[49m");
}

}  // namespace
}  // namespace cairnfield::log
