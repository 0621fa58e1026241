// The tool-versions reader: every tool read has a name of the allowed characters and a version
// without white space; written back one "<tool> <version>" line each, the tools read the same,
// and the project config's validation accepts that text.

#include <string>

#include "agent/base/text.hpp"
#include "agent/host/mise/tool_versions.hpp"
#include "agent/records/validation.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace cairnfield;
using fuzz::require;

namespace {

bool isToolName(std::string_view name) {
  return !name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") ==
                              std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto tools = mise::parseToolVersions(fuzz::asText(data, size));
  std::string written;
  for (const auto& tool : tools) {
    require(isToolName(tool.tool), "a tool name has only the allowed characters");
    require(!tool.version.empty() && whiteSpaceFields(tool.version).size() == 1 &&
                whiteSpaceFields(tool.version)[0] == tool.version,
            "a version is one word");
    written += tool.tool + " " + tool.version + "\n";
  }
  require(mise::parseToolVersions(written) == tools, "tools written back read the same");
  require(!records::findInvalidToolVersionsLine(written), "tools written back pass the config's validation");
  return 0;
}
