#include "launcher/child_environment.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace cairnfield::launcher {
namespace {

constexpr std::string_view kVariable = "LD_LIBRARY_PATH";

bool namesVariable(std::string_view entry, EnvironmentRules rules) {
  const auto equals = entry.find('=');
  if (equals == std::string_view::npos) return false;
  const std::string_view name = entry.substr(0, equals);
  if (rules == EnvironmentRules::Posix) return name == kVariable;
  return std::equal(name.begin(), name.end(), kVariable.begin(), kVariable.end(), [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
  });
}

}  // namespace

std::vector<std::string> childEnvironment(std::vector<std::string> environment, std::string_view libraryDirectory,
                                          EnvironmentRules rules) {
  if (libraryDirectory.empty()) return environment;
  // The first entry is the value that the launcher itself sees (as getenv finds it).
  std::optional<std::string> inherited;
  for (const std::string& entry : environment) {
    if (namesVariable(entry, rules)) {
      inherited = entry.substr(entry.find('=') + 1);
      break;
    }
  }
  // A later entry of the same name wins when the child is started; dropping the old ones makes that so
  // also for programs that, like the C library's getenv, take the first.
  std::erase_if(environment, [rules](const std::string& entry) { return namesVariable(entry, rules); });
  std::string value(libraryDirectory);
  if (inherited && !inherited->empty()) {
    value += rules == EnvironmentRules::Windows ? ';' : ':';
    value += *inherited;
  }
  environment.push_back(std::string(kVariable) + "=" + value);
  return environment;
}

}  // namespace cairnfield::launcher
