#pragma once
// What everything the agent starts for a project runs under. The kernel (Landlock, as far as
// its ABI goes) confines it: the agent's state directory is closed to it except the project's own
// directory (full access) and the tool manager's directory (read and execute; its stores also
// writable for the tool installs of a release); a server listens only on its own port and the
// scripts only on ports the kernel picks; no project signals or reaches an abstract socket of a
// process outside its own start. Everything else stays as the system allows. Each project has a
// home of its own in its directory, since the user's home lies above the state directory and
// cannot be opened again beneath a closed directory; and an OOM score that has the kernel's OOM
// killer take it before the agent and Caddy.

#include "agent/exec/child_restrictions.hpp"
#include "agent/host/confine/landlock.hpp"
#include "agent/state/state_paths.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cairnfield::confine {

// The OOM score of everything started for a project; the agent and Caddy keep 0.
inline constexpr int kProjectOomScoreAdj = 500;

// The tool manager's directories under the state directory.
struct ToolDirectories {
  // Read and executed by everything started for a project: the binary, its configuration and the
  // tools it installed.
  std::filesystem::path root;
  // Directories beneath `root` that the tool installs of a release write (installs, downloads,
  // state); created when missing.
  std::vector<std::filesystem::path> stores;
};

// How a process started for a project runs.
struct Sandbox {
  // The ruleset and OOM score that it takes on itself before its program runs.
  exec::ChildRestrictions restrictions;
  // The variables laid over its environment: HOME and the XDG base directories in the project's home.
  std::map<std::string, std::string> environment;
};

class Confinement {
 public:
  // The confinement of the projects under `paths`: the running kernel's Landlock, up to ABI
  // `abiLimit` when one is given (0: nothing is confined; for tests that stand for older kernels).
  Confinement(StatePaths paths, ToolDirectories tools, std::optional<int> abiLimit = std::nullopt);

  // The Landlock ABI version in use; 0 when nothing is confined.
  int abi() const { return abi_; }
  bool confines() const { return abi_ > 0; }

  // What is confined, as "files, ports, signals (Landlock ABI 7)" or "files, ports (Landlock ABI 5;
  // signals unconfined)", or why nothing is: "Landlock is not available: <reason>".
  const std::string& description() const { return description_; }

  // The project's own home: `home` in its project directory.
  std::filesystem::path homeOf(const std::string& projectId) const;

  // For the project's server or worker, which may listen on TCP `port` only.
  Sandbox forApplication(const std::string& projectId, int port) const;
  // For the project's install and build scripts.
  Sandbox forScripts(const std::string& projectId) const;
  // For the tool manager's install and environment runs in one of the project's releases.
  Sandbox forToolInstall(const std::string& projectId) const;

 private:
  enum class Role { application, scripts, toolInstall };

  // Creates the project's home (and the stores, for a tool install), then builds the role's ruleset
  // from the entries as they are now. Throws when the kernel refuses the ruleset: a project's
  // process never runs less confined than the description says.
  Sandbox sandboxFor(const std::string& projectId, Role role, int port) const;

  StatePaths paths_;
  ToolDirectories tools_;
  int abi_ = 0;
  std::string description_;
};

}  // namespace cairnfield::confine
