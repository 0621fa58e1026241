/*
 * Assembles one shell line from the binary, the optional tool words and the script. The script is
 * appended unquoted because the shell is meant to interpret it, while the other variable parts are
 * quoted into single words.
 */
#include "agent/host/mise/script_command.hpp"

#include "agent/host/mise/tool_versions.hpp"
#include "agent/platform/platform.hpp"

namespace cairnfield::mise {

std::string toolCommandLine(const std::filesystem::path& binary, bool useMiseFile, std::string_view tools,
                            std::string_view script, std::string_view os) {
  std::string line = host::quoteForShell(binary.string(), os) + " x";
  if (!useMiseFile) {
    const auto list = parseToolVersions(tools);
    // Without tools no extra blank is added, as " -- " brings its own.
    if (!list.empty()) line += " ";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) line += " ";
      line += host::quoteForShell(list[i].tool + "@" + list[i].version, os);
    }
  }
  line += " -- ";
  line += script;
  return line;
}

}  // namespace cairnfield::mise
