/*
 * Turns project domains into names under .localhost and keeps each name with one project at a
 * time. devHostName derives the name from the domain alone, and DevHostMap settles clashes by
 * numbering. Its two maps mirror each other, name to project and project to names, so assign,
 * release and restore change both together.
 */
#include "agent/host/caddy/dev_hosts.hpp"

#include <algorithm>

namespace cairnfield::caddy {
namespace {

constexpr std::string_view kSuffix = ".localhost";
// The longest label that a DNS name may hold; resolvers refuse names with longer ones.
constexpr std::size_t kMaxLabel = 63;

bool isNameCharacter(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// `label` cut to `most` characters, without the "-" that the cut may leave at its end.
std::string cutLabel(std::string label, std::size_t most) {
  if (label.size() <= most) return label;
  label.resize(most);
  while (label.back() == '-') label.pop_back();
  return label;
}

}  // namespace

// Each run of other characters becomes one "-", and those at the ends are dropped:
// "*.My_Shop..example" gives "my-shop-example.localhost". Bytes are looked at singly, so a
// two-byte letter also becomes one "-".
std::string devHostName(std::string_view domain) {
  std::string lowered(domain);
  std::ranges::transform(lowered, lowered.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  std::string_view rest = lowered;
  if (rest.starts_with("*.")) rest.remove_prefix(2);

  std::string name;
  bool inRun = false;
  for (const char c : rest) {
    if (isNameCharacter(c)) {
      name += c;
      inRun = false;
    } else if (!inRun) {
      name += '-';
      inRun = true;
    }
  }
  const auto first = name.find_first_not_of('-');
  // Nothing usable was left, as for an empty domain or "*".
  if (first == std::string::npos) return "site" + std::string(kSuffix);
  name = name.substr(first, name.find_last_not_of('-') - first + 1);
  return cutLabel(std::move(name), kMaxLabel) + std::string(kSuffix);
}

std::vector<DevHost> DevHostMap::assign(const std::string& projectId, const std::vector<std::string>& domains) {
  // The project's old names go first; otherwise they would still be in `held` and the same domains
  // would be skipped below.
  release(projectId);
  std::vector<DevHost> given;
  auto& held = names_[projectId];
  for (const auto& domain : domains) {
    const std::string base = devHostName(domain);
    const std::string stem = base.substr(0, base.size() - kSuffix.size());
    std::string candidate = base;
    for (int number = 2;; ++number) {
      const auto holder = holders_.find(candidate);
      if (holder == holders_.end() || holder->second == projectId) break;
      const std::string numberSuffix = "-" + std::to_string(number);
      // The stem is shortened to make room for the number: with "-2" it keeps at most 61
      // characters, so the label stays within 63.
      candidate = cutLabel(stem, kMaxLabel - numberSuffix.size()) + numberSuffix + std::string(kSuffix);
    }
    // Two domains of one project can give the same name, such as "a.b" and "a-b"; the later one
    // gets no entry in the result.
    if (std::ranges::find(held, candidate) != held.end()) continue;
    holders_[candidate] = projectId;
    held.push_back(candidate);
    given.push_back(DevHost{domain, candidate});
  }
  if (held.empty()) names_.erase(projectId);
  return given;
}

void DevHostMap::release(const std::string& projectId) {
  const auto entry = names_.find(projectId);
  if (entry == names_.end()) return;
  for (const auto& name : entry->second) holders_.erase(name);
  names_.erase(entry);
}

void DevHostMap::restore(const std::string& projectId, const std::vector<std::string>& names) {
  release(projectId);
  std::vector<std::string> held;
  for (const auto& name : names) {
    // Names that another project holds by now, and repeated ones, are skipped without a numbered
    // substitute.
    if (holders_.contains(name) || std::ranges::find(held, name) != held.end()) continue;
    holders_[name] = projectId;
    held.push_back(name);
  }
  if (!held.empty()) names_[projectId] = std::move(held);
}

std::vector<std::string> DevHostMap::namesOf(const std::string& projectId) const {
  const auto entry = names_.find(projectId);
  return entry == names_.end() ? std::vector<std::string>{} : entry->second;
}

}  // namespace cairnfield::caddy
