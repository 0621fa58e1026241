#include "agent/base/describe_error.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "agent/records/heartbeat_records.hpp"

namespace cairnfield {
namespace {

TEST(DescribeError, DescribesJsonValuesAndTexts) {
  struct Case {
    const char* json;
    const char* expected;
  };
  const Case cases[] = {
      {R"(null)", "Unknown Error"},
      {R"(42)", "Unknown Error"},
      {R"(true)", "Unknown Error"},
      {R"("plain words")", "plain words"},
      {R"("")", ""},
      {R"("17")", "Unknown Error"},    // a text holding a JSON number
      {R"("null")", "Unknown Error"},  // a text holding JSON null
      {R"({"error":"bad token"})", "bad token"},
      {R"({"error":{"message":"inner"},"message":"outer"})", "inner"},
      {R"({"error":"{\"message\":\"from a text\"}"})", "from a text"},  // error member holding JSON text
      {R"({"message":"only message"})", "only message"},
      {R"({"code":1,"detail":"x"})", R"({"code":1,"detail":"x"})"},
      {R"([1,{"error":"in a list"}])", R"([1,{"error":"in a list"}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(describeError(Json::parse(c.json)), c.expected) << c.json;
  EXPECT_EQ(describeError(std::string_view("<html>oops</html>")), "<html>oops</html>");
  EXPECT_EQ(describeError(std::string_view(R"({"error":"as text"})")), "as text");
  // Deeper than the agent decodes: the text itself.
  const std::string deep = std::string(5'000'000, '[') + std::string(5'000'000, ']');
  EXPECT_EQ(describeError(std::string_view(deep)), deep);
  EXPECT_EQ(describeError(Json{{"error", deep}}), deep);
}

TEST(DescribeError, DescribesErrorsAndValidationIssues) {
  EXPECT_EQ(describeError(std::exception_ptr()), "Unknown Error");
  EXPECT_EQ(describeError(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  EXPECT_EQ(describeError(std::make_exception_ptr(42)), "Unknown Error");
  try {
    records::HeartbeatReply::validate(Json::parse(R"({"agentId":"nope","projects":[{}]})"));
    FAIL() << "expected a validation error";
  } catch (const std::exception& error) {
    const auto text = describeError(error);
    EXPECT_TRUE(text.starts_with("agentId: ")) << text;
    EXPECT_NE(text.find(", projects.0.connectionId: "), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace cairnfield
