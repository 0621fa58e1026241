#include "agent/base/describe_error.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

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

// A class that is no standard error, to be thrown.
struct ThrownNonStandard {};

// An error that can hold a cause but is made outside a handler, so it holds none.
struct NestingWithoutCause : std::runtime_error, std::nested_exception {
  NestingWithoutCause() : std::runtime_error("made outside a handler") {}
};

// `outer` thrown while `cause` is handled, so that it holds `cause` nested.
template <class Outer>
std::exception_ptr thrownWithCause(const std::exception_ptr& cause, Outer outer) {
  try {
    try {
      std::rethrow_exception(cause);
    } catch (...) {
      std::throw_with_nested(std::move(outer));
    }
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(DescribeError, CauseChainRunsFromTheErrorThroughEachNestedCause) {
  const auto refused = std::make_exception_ptr(std::runtime_error("connection refused"));
  struct Case {
    const char* what;
    std::exception_ptr error;
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {"an error without a cause", std::make_exception_ptr(std::runtime_error("boom")), {"boom"}},
      {"two causes",
       thrownWithCause(thrownWithCause(refused, std::runtime_error("fetch failed")), std::logic_error("deploy failed")),
       {"deploy failed", "fetch failed", "connection refused"}},
      {"a cause that is no standard error",
       thrownWithCause(std::make_exception_ptr(42), std::runtime_error("outer")),
       {"outer", "Unknown Error"}},
      {"no standard error", std::make_exception_ptr(42), {"Unknown Error"}},
      // What a non-standard error holds is not looked at.
      {"no standard error, holding a cause", thrownWithCause(refused, ThrownNonStandard{}), {"Unknown Error"}},
      {"a null pointer", std::exception_ptr(), {"Unknown Error"}},
      {"a nesting error made outside a handler",
       std::make_exception_ptr(NestingWithoutCause()),
       {"made outside a handler"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(causeChain(c.error), c.chain) << c.what;
    // The description is the error's own message: its causes are for the printers of the chain.
    EXPECT_EQ(describeError(c.error), c.chain.front()) << c.what;
    try {
      if (c.error != nullptr) std::rethrow_exception(c.error);
    } catch (const std::exception& error) {
      EXPECT_EQ(causeChain(error), c.chain) << c.what;
      EXPECT_EQ(describeError(error), c.chain.front()) << c.what;
    } catch (...) {
    }
  }
}

}  // namespace
}  // namespace cairnfield
