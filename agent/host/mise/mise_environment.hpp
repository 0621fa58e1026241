#pragma once
// The environment in which the agent runs the tool manager: its own directories under the
// agent's state directory, apart from any installation of the machine's user.

#include "agent/host/confine/confinement.hpp"
#include "agent/host/processes/merge_env.hpp"
#include "agent/state/state_paths.hpp"

#include <string_view>

namespace cairnfield::mise {

// The tool manager's directory: `mise` in the state directory.
std::filesystem::path miseDir(const StatePaths& paths);

// The six variables that point the tool manager at the agent's directories: MISE_CACHE_DIR,
// MISE_CONFIG_DIR, MISE_DATA_DIR and MISE_STATE_DIR (cache, config, data, state inside the
// tool manager's directory), MISE_TRUSTED_CONFIG_PATHS (the projects directory) and MISE_YES "1".
processes::Environment miseEnvironment(const StatePaths& paths);

// The tool manager's directory as the projects' processes use it: read and executed by all, its
// data, cache and state directories written by the tool installs of a release.
confine::ToolDirectories toolDirectories(const StatePaths& paths);

// True for a variable name that matches `^_*MISE_` in any letter case, such as MISE_ENV,
// mise_env or __MISE_DIFF.
bool isMiseVariable(std::string_view name);

// `environment` without its tool manager variables.
processes::Environment withoutMiseVariables(processes::Environment environment);

}  // namespace cairnfield::mise
