#pragma once
// The environment of a child process that the agent starts with variables of its own: the
// agent's environment with the given variables laid over it.

#include <map>
#include <string>
#include <string_view>

namespace cairnfield::processes {

// Variable names and their values.
using Environment = std::map<std::string, std::string>;

// `base` overlaid with `given`. Where the system's names ignore case (host::environmentNamesIgnoreCase,
// Windows) names match without regard to letter case, and a
// given value replaces the value of the name already present (a given PATH replaces an
// inherited Path, under the name Path); elsewhere a given name replaces exactly that name.
Environment overlayEnvironment(Environment base, const Environment& given, std::string_view os);

// The agent's own environment.
Environment agentEnvironment();

// The agent's own environment overlaid with `given`, for this platform: the whole environment
// of a child, to be passed with RunOptions::extendEnv false.
Environment mergeEnv(const Environment& given);

}  // namespace cairnfield::processes
