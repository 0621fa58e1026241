#pragma once
// Reading a published checksum list: the lines "<digest>  <file name>" that release pages offer
// beside their archives.

#include <optional>
#include <string>
#include <string_view>

namespace cairnfield::installer {

// The digest that the checksum list `listText` gives for `asset`: the first field of the first
// line (LF or CR LF separated, trimmed, split at runs of white space) whose second field, with
// one leading "./" removed, is exactly `asset`; nothing when no line names it.
std::optional<std::string> findChecksum(std::string_view listText, std::string_view asset);

}  // namespace cairnfield::installer
