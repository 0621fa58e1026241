/*
 * Builds the variables and directories that keep the agent's tool manager apart from another
 * installation, all derived from one directory under the state directory. It also filters
 * inherited variables by name, so that foreign settings can be dropped before the agent's own are
 * laid on top.
 */
#include "agent/host/mise/mise_environment.hpp"

#include "agent/base/text.hpp"

namespace cairnfield::mise {

std::filesystem::path miseDir(const StatePaths& paths) { return paths.stateDir() / "mise"; }

processes::Environment miseEnvironment(const StatePaths& paths) {
  const std::filesystem::path dir = miseDir(paths);
  return {
      {"MISE_CACHE_DIR", (dir / "cache").string()},
      {"MISE_CONFIG_DIR", (dir / "config").string()},
      {"MISE_DATA_DIR", (dir / "data").string()},
      {"MISE_STATE_DIR", (dir / "state").string()},
      {"MISE_TRUSTED_CONFIG_PATHS", paths.projectsDir().string()},
      {"MISE_YES", "1"},
  };
}

confine::ToolDirectories toolDirectories(const StatePaths& paths) {
  const std::filesystem::path dir = miseDir(paths);
  // The config directory is not among the stores.
  return {.root = dir, .stores = {dir / "data", dir / "cache", dir / "state"}};
}

bool isMiseVariable(std::string_view name) {
  std::size_t at = 0;
  while (at < name.size() && name[at] == '_') ++at;
  // For "__MISE_DIFF" `at` is 2 and the five characters compared are "MISE_". For a name of
  // underscores alone `at` equals the size, where substr yields an empty view instead of throwing.
  return equalsIgnoreCase(name.substr(at, 5), "MISE_");
}

processes::Environment withoutMiseVariables(processes::Environment environment) {
  std::erase_if(environment, [](const auto& entry) { return isMiseVariable(entry.first); });
  return environment;
}

}  // namespace cairnfield::mise
