// The checksum-list reader: the first line is the asset's name, the rest the list. A digest found
// is one field of the list; a line naming the asset put before the list wins, and put after a list
// that does not name it, is found.

#include <string>

#include "agent/base/text.hpp"
#include "agent/host/installer/checksum_list.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace cairnfield;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  const auto lineFeed = text.find('\n');
  if (lineFeed == std::string_view::npos) return 0;
  const std::string asset(text.substr(0, lineFeed));
  const std::string list(text.substr(lineFeed + 1));

  const auto digest = installer::findChecksum(list, asset);
  if (asset.find_first_of(kWhiteSpace) != std::string::npos) {
    require(!digest, "a name with white space is never found");
    return 0;
  }
  if (digest) {
    require(!digest->empty() && whiteSpaceFields(*digest).size() == 1, "a digest is one field");
    require(list.find(*digest) != std::string::npos, "a digest comes from the list");
  } else {
    require(installer::findChecksum(list + "\nfound  ./" + asset, asset) == "found", "a line after the list is found");
  }
  require(installer::findChecksum("first  ./" + asset + "\n" + list, asset) == "first", "the first line wins");
  return 0;
}
