/*
 * Builds a child's environment in two steps: agentEnvironment copies the process's environ block
 * into a map, and overlayEnvironment lays the given entries over such a copy one by one. Both work
 * on maps of their own, so the agent's environment itself stays as it was.
 */
#include "agent/host/processes/merge_env.hpp"

#include "agent/base/text.hpp"
#include "agent/platform/platform.hpp"

#include <algorithm>

extern char** environ;

namespace cairnfield::processes {

Environment overlayEnvironment(Environment base, const Environment& given, std::string_view os) {
  for (const auto& entry : given) {
    const std::string& name = entry.first;
    const std::string& value = entry.second;
    if (host::environmentNamesIgnoreCase(os)) {
      // The map orders names by exact case, so this takes a linear search. If PATH=a and Path=b
      // are both given, they land on one entry and b, later in map order, stays.
      const auto existing =
          std::ranges::find_if(base, [&](const auto& other) { return equalsIgnoreCase(other.first, name); });
      if (existing != base.end()) {
        existing->second = value;
        continue;
      }
    }
    base[name] = value;
  }
  return base;
}

Environment agentEnvironment() {
  Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The first '=' ends the name: A=b=c gives A the value b=c.
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    // The first occurrence of a name wins, as getenv(3) reads it.
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

Environment mergeEnv(const Environment& given) {
  return overlayEnvironment(agentEnvironment(), given, host::currentPlatform().os);
}

}  // namespace cairnfield::processes
