/*
 * Scans a checksum list from the top and returns the digest of the first line that names the
 * asset.
 */
#include "agent/host/installer/checksum_list.hpp"

#include "agent/base/text.hpp"

namespace cairnfield::installer {

std::optional<std::string> findChecksum(std::string_view listText, std::string_view asset) {
  for (const std::string_view line : splitLines(listText)) {
    const auto fields = whiteSpaceFields(line);
    if (fields.size() >= 2) {
      std::string_view name = fields[1];
      // Removes one prefix only: "././tool" becomes "./tool", which does not match "tool".
      if (name.starts_with("./")) name.remove_prefix(2);
      if (name == asset) return std::string(fields[0]);
    }
  }
  return std::nullopt;
}

}  // namespace cairnfield::installer
