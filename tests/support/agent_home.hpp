#pragma once
// One agent home, as the tests and benchmarks that run the built agent use it: the home directory
// with its state paths, the environment of the agent's commands, the settings bundle given to the
// agent, and the launcher packed with the agent and that bundle as the product is (or the agent
// itself, given the bundle as its first argument). Everything lives under the caller's directory:
// bundle.json, pack.log, the launcher `cairnfield`, the home, `tmp` (the launcher unpacks there) and
// the programs' logs.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/base/json.hpp"
#include "agent/state/state_paths.hpp"
#include "tests/support/launched_program.hpp"

namespace cairnfield::testing {

// The settings of an agent under test against the service at `serviceUrl`: the release mirror's
// Caddy and mise versions, downloaded from the given bases (a ReleaseMirror's, or the development
// service's `<url>/releases/caddy` and `<url>/releases/mise`), development names over plain HTTP, a
// disk floor of 1 MiB.
Json testBundle(const std::string& serviceUrl, const std::string& caddyReleaseBase, const std::string& miseReleaseBase);

// `bundle` with the heartbeat's pause and its limit on a beat shortened, so that a beat follows every
// change (by default a beat every half second, each within five seconds).
Json withQuickBeats(Json bundle, std::chrono::milliseconds pause = std::chrono::milliseconds(500),
                    std::chrono::milliseconds limit = std::chrono::seconds(5));

struct AgentHomeOptions {
  // The agent executable.
  std::filesystem::path agent;
  // The packer: with one, the agent runs in a launcher packed as the product is; without, the agent
  // runs itself with the bundle as its first argument.
  std::optional<std::filesystem::path> packer = std::nullopt;
  // More arguments for the packer (such as "--runtime-level", "0").
  std::vector<std::string> packArguments = {};
  // The home's directory under the caller's directory.
  std::string name = "home";
  // The LOG_LEVEL of the agent's commands.
  std::string logLevel = "info";
  // Variables laid over the home's environment.
  std::map<std::string, std::string> variables = {};
};

class AgentHome {
 public:
  // A home under `dir`, with no bundle yet (see useBundle).
  AgentHome(std::filesystem::path dir, AgentHomeOptions options);
  AgentHome(const AgentHome&) = delete;
  AgentHome& operator=(const AgentHome&) = delete;

  // Writes `bundle` as the agent's settings and, with a packer, packs the launcher with it; throws
  // with the packer's output when packing fails or runs past two minutes.
  void useBundle(const Json& bundle);

  // The environment of the agent's commands: HOME, the XDG directories under it, TMPDIR, CI and
  // LOG_LEVEL, with the options' variables laid over them.
  std::map<std::string, std::string> environment() const;

  // The program and the arguments that run the agent with the user's `arguments`.
  std::vector<std::string> command(const std::vector<std::string>& arguments) const;

  // Starts the agent with `arguments` in the background, its output in `logName` under the directory.
  std::unique_ptr<LaunchedProgram> start(const std::vector<std::string>& arguments, const std::string& logName) const;

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& home() const { return home_; }
  // The packed launcher (without a packer, the agent).
  const std::filesystem::path& launcher() const { return launcher_; }
  const std::filesystem::path& bundleFile() const { return bundleFile_; }
  const StatePaths& paths() const { return paths_; }
  const AgentHomeOptions& options() const { return options_; }

 private:
  std::filesystem::path dir_;
  AgentHomeOptions options_;
  std::filesystem::path home_;
  std::filesystem::path bundleFile_;
  std::filesystem::path launcher_;
  StatePaths paths_;
};

}  // namespace cairnfield::testing
