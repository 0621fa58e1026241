/*
 * Runs deepEqual over pairs of JSON texts that each isolate one rule of the comparison.
 */
#include "agent/records/deep_equal.hpp"

#include <gtest/gtest.h>

namespace cairnfield {
namespace {

TEST(DeepEqual, ComparesStructure) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // {"a":null} against {} differs in size, while {"a":1} against {"b":1} has equal sizes and so
  // reaches the key lookup.
  const Case cases[] = {
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},  // key order ignored
      {R"([1,2])", R"([2,1])", false},                         // list order kept
      {R"([1,2])", R"([1,2,3])", false},
      {R"(120)", R"(120.0)", true},  // numbers by value
      {R"(null)", R"(null)", true},
      {R"(null)", R"(0)", false},
      {R"(null)", R"({})", false},
      {R"("1")", R"(1)", false},  // different kinds
      {R"(true)", R"(1)", false},
      {R"({"a":null})", R"({})", false},  // a null member still counts
      {R"({"a":{"x":[{"y":"z"}]}})", R"({"a":{"x":[{"y":"z"}]}})", true},
      {R"({"a":{"x":[{"y":"z"}]}})", R"({"a":{"x":[{"y":"Z"}]}})", false},
      {R"({"a":1})", R"({"b":1})", false},
  };
  // Both directions are tested because the comparison walks the keys of its first argument and
  // looks them up in the second.
  for (const auto& c : cases) {
    EXPECT_EQ(deepEqual(Json::parse(c.a), Json::parse(c.b)), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(deepEqual(Json::parse(c.b), Json::parse(c.a)), c.equal) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace cairnfield
