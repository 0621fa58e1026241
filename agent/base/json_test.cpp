/*
 * Probes the nesting and value limits at their exact edges. Helpers build texts that sit on a
 * limit or just past it; jsonLimitBreach is checked for its wording, then parseJson for a
 * discarded value and parseJsonOrThrow for the matching exception type.
 */
#include "agent/base/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace cairnfield {
namespace {

// For example, nested(2) gives [[1]], which is two levels deep.
std::string nested(std::size_t depth, const std::string& inside = "1") {
  return std::string(depth, '[') + inside + std::string(depth, ']');
}

TEST(JsonDepth, ValuesNestedUpToTheLimitAreReadAndDeeperOnesAreRefused) {
  const std::string tooDeep = "JSON nests deeper than 512 levels";
  EXPECT_EQ(jsonLimitBreach(nested(kMaxJsonDepth)), std::nullopt);
  EXPECT_EQ(jsonLimitBreach(nested(kMaxJsonDepth + 1)), tooDeep);
  // The object is itself a level, so 512 arrays inside it make 513.
  EXPECT_EQ(jsonLimitBreach("{\"a\":" + nested(kMaxJsonDepth) + "}"), tooDeep);
  // Brackets inside strings, escaped quotes included, are text.
  EXPECT_EQ(jsonLimitBreach("[\"" + std::string(10000, '[') + "\\\"" + std::string(10000, '{') + "\"]"), std::nullopt);

  EXPECT_EQ(parseJson(nested(kMaxJsonDepth)).dump(), nested(kMaxJsonDepth));
  // The limit check refuses this text before the parser, which recurses once per level, sees it.
  EXPECT_TRUE(parseJson(nested(5'000'000)).is_discarded());
  EXPECT_TRUE(parseJson("{\"a\":").is_discarded());
  EXPECT_THROW(parseJsonOrThrow(nested(kMaxJsonDepth + 1)), std::runtime_error);
  EXPECT_THROW(parseJsonOrThrow("{\"a\":"), Json::parse_error);
  EXPECT_EQ(parseJsonOrThrow(R"({"a":[1,2]})"), Json::parse(R"({"a":[1,2]})"));
}

TEST(JsonValues, TextsOfUpToTheLimitOfValuesAreReadAndLargerOnesAreRefused) {
  // The whole, and one value per comma and opening bracket or brace.
  const auto zeros = [](std::size_t count) {
    // "[0" already counts as two, the whole and the bracket, and each ",0" adds one: zeros(4) is
    // [0,0,0], counted as 1 + 1 + 2.
    std::string text = "[0";
    for (std::size_t i = 2; i < count; ++i) text += ",0";
    return text + "]";
  };
  const std::string tooMany = "JSON holds more than 1048576 values";
  EXPECT_EQ(jsonLimitBreach(zeros(kMaxJsonValues)), std::nullopt);
  EXPECT_EQ(jsonLimitBreach(zeros(kMaxJsonValues + 1)), tooMany);
  std::string emptyArrays = "[";
  // Each "[]," counts twice, for its bracket and its comma, so half the limit in rounds uses up
  // all 1048576 and the outer brackets go beyond it.
  for (std::size_t i = 0; i < kMaxJsonValues / 2; ++i) emptyArrays += "[],";
  emptyArrays += "[]]";
  EXPECT_EQ(jsonLimitBreach(emptyArrays), tooMany);
  // Commas inside strings are text.
  EXPECT_EQ(jsonLimitBreach("[\"" + std::string(kMaxJsonValues * 2, ',') + "\\\",\"]"), std::nullopt);

  // The enclosing array is one of the counted values, so it has one element fewer than the count.
  EXPECT_EQ(parseJson(zeros(kMaxJsonValues)).size(), kMaxJsonValues - 1);
  EXPECT_TRUE(parseJson(emptyArrays).is_discarded());
  EXPECT_THROW(parseJsonOrThrow(emptyArrays), std::runtime_error);
}

}  // namespace
}  // namespace cairnfield
