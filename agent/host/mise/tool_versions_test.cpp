/*
 * Feeds single texts to the parser and compares the full list, order included.
 */
#include "agent/host/mise/tool_versions.hpp"

#include <gtest/gtest.h>

namespace cairnfield::mise {
namespace {

TEST(ToolVersions, ReadsLinesOfOneToolAndOneVersion) {
  using Tools = std::vector<ToolVersion>;
  const struct {
    std::string text;
    Tools tools;
  } cases[] = {
      {"node 20 # lts\n# comment\nterraform 1.7 1.6\n", {{"node", "20"}}},
      {"node 20\r\npython\t3.12\t\r\n", {{"node", "20"}, {"python", "3.12"}}},
      {"  go   1.22#pinned", {{"go", "1.22#pinned"}}},
      {"node path:/opt/my;node$(x)", {{"node", "path:/opt/my;node$(x)"}}},
      {"core:node 20\nnpm:prettier 3", {}},
      {"node", {}},
      {"node 20\rx", {}},
      {"node\u00a020", {}},
      {"tool.name_x-1 latest", {{"tool.name_x-1", "latest"}}},
      {"", {}},
      {"\n\n   \n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseToolVersions(c.text), c.tools) << c.text;
}

}  // namespace
}  // namespace cairnfield::mise
