// Development names: whatever the domain, its name is one DNS label of lower-case letters,
// digits and inner hyphens, at most 63 long, followed by ".localhost". Each input line assigns to
// one of three projects (picked by its first byte) its domains, separated by commas: the names
// given are such names, and no two projects hold the same one.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "agent/base/text.hpp"
#include "agent/host/caddy/dev_hosts.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace cairnfield;
using fuzz::require;

namespace {

constexpr std::string_view kSuffix = ".localhost";
// Numbering a name that many domains share costs each further domain a walk over the numbers
// taken: an input of a few thousand commas spends its time there, not on new paths.
constexpr std::size_t kMostDomains = 256;

bool isDevHostName(std::string_view name) {
  if (!name.ends_with(kSuffix)) return false;
  const std::string_view label = name.substr(0, name.size() - kSuffix.size());
  return !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-' &&
         label.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  require(isDevHostName(caddy::devHostName(text)), "a development name is one label under .localhost");

  if (static_cast<std::size_t>(std::ranges::count(text, ',') + std::ranges::count(text, '\n')) > kMostDomains) return 0;

  const std::string projects[] = {"p0", "p1", "p2"};
  caddy::DevHostMap map;
  for (const std::string_view line : splitLines(text)) {
    if (line.empty()) continue;
    const std::string& project = projects[static_cast<unsigned char>(line[0]) % 3];
    std::vector<std::string> domains;
    for (std::string_view rest = line.substr(1);;) {
      const auto comma = rest.find(',');
      domains.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    for (const auto& given : map.assign(project, domains)) {
      require(isDevHostName(given.name), "a name given is one label under .localhost");
    }
  }
  std::set<std::string> held;
  for (const auto& project : projects) {
    for (const auto& name : map.namesOf(project)) {
      require(held.insert(name).second, "no two projects hold one name");
    }
  }
  return 0;
}
