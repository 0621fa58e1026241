#pragma once
// Development names: in the web front's development mode every domain is served under a name
// below `.localhost`, unique across projects, so that several projects can share one machine.

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cairnfield::caddy {

// The development name of a domain: lower-cased, one leading "*." removed, every run of
// characters other than a-z and 0-9 replaced by one "-", leading and trailing "-" removed,
// "site" when nothing is left, cut to the 63 characters of a DNS label (and any "-" left at the
// cut removed), and ".localhost" appended ("Shop.Example.COM" gives "shop-example-com.localhost").
std::string devHostName(std::string_view domain);

// A development name newly given to a project, and the domain it stands for.
struct DevHost {
  std::string domain;
  std::string name;

  bool operator==(const DevHost&) const = default;
};

// Which project holds which development name. Lives on the event loop; no locks.
class DevHostMap {
 public:
  // Releases every name the project holds, then gives each domain in order its development
  // name, or, while another project holds that, the name with "-2", "-3", ... inserted before
  // ".localhost" (the label cut first where the number would make it longer than 63). Domains
  // that come to the same name share it. Returns the names in order, each once, with the first
  // domain that gave each.
  std::vector<DevHost> assign(const std::string& projectId, const std::vector<std::string>& domains);

  // Releases every name the project holds.
  void release(const std::string& projectId);

  // Releases every name the project holds, then gives it `names` again, in that order, except
  // those that another project holds by now; for a change that did not go live.
  void restore(const std::string& projectId, const std::vector<std::string>& names);

  // The names the project holds, in the order they were given.
  std::vector<std::string> namesOf(const std::string& projectId) const;

 private:
  // Name to the project that holds it.
  std::map<std::string, std::string, std::less<>> holders_;
  // Project to its names in the order given.
  std::unordered_map<std::string, std::vector<std::string>> names_;
};

}  // namespace cairnfield::caddy
