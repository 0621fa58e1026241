/*
 * Sets up a directory in which the built agent can be run and turns a list of user arguments into
 * a running program. The constructor only fixes the paths and makes the temporary directory.
 * `useBundle` then writes the settings and, with a packer, builds the launcher. It has to come
 * before `start`, whose command names those files. `start` joins the results of `command` and
 * `environment`.
 */
#include "tests/support/agent_home.hpp"

#include <stdexcept>

#include "tests/support/release_mirror.hpp"
#include "tests/support/test_files.hpp"

namespace cairnfield::testing {

namespace fs = std::filesystem;

Json testBundle(const std::string& serviceUrl, const std::string& caddyReleaseBase,
                const std::string& miseReleaseBase) {
  return {{"AUTH_BASE_URL", serviceUrl},
          {"MISE_VERSION", ReleaseFiles::miseVersion()},
          {"CADDY_VERSION", ReleaseFiles::caddyVersion()},
          {"CADDY_RELEASE_BASE", caddyReleaseBase},
          {"MISE_RELEASE_BASE", miseReleaseBase},
          {"CAIRNFIELD_DEV_HTTP", "true"},
          // A small disk floor: a test on a small disk never waits for space unless it wants to.
          {"MIN_FREE_DISK_MB", 1}};
}

Json withQuickBeats(Json bundle, std::chrono::milliseconds pause, std::chrono::milliseconds limit) {
  // `bundle` is a copy, so the caller's settings stay as they were. The values go in as plain
  // millisecond counts: the defaults give 500 and 5000.
  bundle["HEARTBEAT_PAUSE_MS"] = pause.count();
  bundle["HEARTBEAT_LIMIT_MS"] = limit.count();
  return bundle;
}

// The parameters are moved into the first two members, so the later initialisers read `dir_` and
// `options_`, which are declared before them.
AgentHome::AgentHome(fs::path dir, AgentHomeOptions options)
    : dir_(std::move(dir)),
      options_(std::move(options)),
      home_(dir_ / options_.name),
      bundleFile_(dir_ / "bundle.json"),
      launcher_(options_.packer ? dir_ / "cairnfield" : options_.agent),
      paths_(home_) {
  // This also creates `dir_` itself, where the bundle and the logs are written; the home is not
  // created here.
  fs::create_directories(dir_ / "tmp");
}

void AgentHome::useBundle(const Json& bundle) {
  writeFile(bundleFile_, bundle.dump());
  if (!options_.packer) return;
  std::vector<std::string> pack{options_.packer->string(), "--runtime", options_.agent.string(), "--bundle",
                                bundleFile_.string(),      "--output",  launcher_.string()};
  pack.insert(pack.end(), options_.packArguments.begin(), options_.packArguments.end());
  // Each packing's output alone in the log.
  const fs::path log = dir_ / "pack.log";
  fs::remove(log);
  if (runToEnd(pack, {}, log, std::chrono::minutes(2)) != 0)
    throw std::runtime_error("packing failed: " + readFile(log));
}

std::map<std::string, std::string> AgentHome::environment() const {
  std::map<std::string, std::string> variables{{"HOME", home_.string()},
                                               {"XDG_CONFIG_HOME", (home_ / ".config").string()},
                                               {"XDG_DATA_HOME", (home_ / ".local/share").string()},
                                               {"XDG_CACHE_HOME", (home_ / ".cache").string()},
                                               {"TMPDIR", (dir_ / "tmp").string()},
                                               {"CI", "true"},
                                               {"LOG_LEVEL", options_.logLevel}};
  // Assignment replaces a default of the same name, where an insert would keep it: an option
  // `CI=false` wins over `true`.
  for (const auto& [name, value] : options_.variables) variables[name] = value;
  return variables;
}

std::vector<std::string> AgentHome::command(const std::vector<std::string>& arguments) const {
  std::vector<std::string> all{launcher_.string()};
  // For the argument `status` this gives `agent bundle.json status`, and with a packer `cairnfield
  // status`.
  if (!options_.packer) all.push_back(bundleFile_.string());
  all.insert(all.end(), arguments.begin(), arguments.end());
  return all;
}

std::unique_ptr<LaunchedProgram> AgentHome::start(const std::vector<std::string>& arguments,
                                                  const std::string& logName) const {
  auto all = command(arguments);
  // A copy, since the erase below removes the element it came from.
  const fs::path program = all.front();
  all.erase(all.begin());
  return std::make_unique<LaunchedProgram>(program, all, environment(), dir_ / logName);
}

}  // namespace cairnfield::testing
