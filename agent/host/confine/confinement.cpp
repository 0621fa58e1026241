#include "agent/host/confine/confinement.hpp"

#include "agent/host/confine/path_siblings.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace cairnfield::confine {
namespace {

namespace fs = std::filesystem;

// What ABI `abi` confines, and what it leaves unconfined.
std::string describeConfined(int abi, int kernelAbi) {
  // Before ABI 3 a confined process may still truncate a file that it cannot open.
  std::string text = abi >= 3 ? "files" : "files except truncation";
  if (abi >= 4) text += ", ports";
  if (abi >= 6) text += ", signals";
  text += " (Landlock ABI " + std::to_string(abi);
  if (abi < kernelAbi) text += ", limited from " + std::to_string(kernelAbi);
  if (abi < 4) {
    text += "; ports and signals unconfined";
  } else if (abi < 6) {
    text += "; signals unconfined";
  }
  return text + ")";
}

// Allows `rights` beneath `path` (or on it, for a file); nothing when it does not exist.
void allowPath(Ruleset& ruleset, const fs::path& path, std::uint64_t rights) {
  const UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return;
    throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0)
    throw std::system_error(errno, std::generic_category(), "fstat " + path.string());
  ruleset.allowBeneath(fd.get(), rights, S_ISDIR(status.st_mode));
}

}  // namespace

Confinement::Confinement(StatePaths paths, ToolDirectories tools, std::optional<int> abiLimit)
    : paths_(std::move(paths)), tools_(std::move(tools)) {
  const LandlockSupport support = probeLandlock();
  abi_ = abiLimit ? std::min(*abiLimit, support.abi) : support.abi;
  if (abi_ > 0) {
    description_ = describeConfined(abi_, support.abi);
  } else if (support.abi > 0) {
    description_ = "Landlock is not available: the settings bundle turns it off (LANDLOCK_ABI_LIMIT 0)";
  } else {
    description_ = "Landlock is not available: " + support.unavailableReason;
  }
}

fs::path Confinement::homeOf(const std::string& projectId) const { return paths_.projectsDir() / projectId / "home"; }

Sandbox Confinement::forApplication(const std::string& projectId, int port) const {
  return sandboxFor(projectId, Role::application, port);
}

Sandbox Confinement::forScripts(const std::string& projectId) const { return sandboxFor(projectId, Role::scripts, 0); }

Sandbox Confinement::forToolInstall(const std::string& projectId) const {
  return sandboxFor(projectId, Role::toolInstall, 0);
}

Sandbox Confinement::sandboxFor(const std::string& projectId, Role role, int port) const {
  const fs::path home = homeOf(projectId);
  Sandbox sandbox;
  sandbox.restrictions.oomScoreAdj = kProjectOomScoreAdj;
  // The user's home lies above the state directory: a tool that made its cache or configuration
  // there would find it closed.
  sandbox.environment = {{"HOME", home.string()},
                         {"XDG_CACHE_HOME", (home / ".cache").string()},
                         {"XDG_CONFIG_HOME", (home / ".config").string()},
                         {"XDG_DATA_HOME", (home / ".local" / "share").string()},
                         {"XDG_STATE_HOME", (home / ".local" / "state").string()}};
  try {
    fs::create_directories(home);
    if (role == Role::toolInstall) {
      for (const fs::path& store : tools_.stores) fs::create_directories(store);
    }
    if (abi_ == 0) return sandbox;

    const std::uint64_t files = fileRightsOf(abi_);
    // Only listening is handled: connections out stay open to every project.
    Ruleset ruleset(files, networkRightsOf(abi_) & access::kBindTcp, scopesOf(abi_));
    // Everything beside the way down to the state directory stays open, as the ancestors' entries
    // are now: one made later in an ancestor stays closed until the next sandbox is built.
    visitSiblingsAlong(fs::canonical(paths_.stateDir()), [&](const PathSibling& sibling) {
      ruleset.allowBeneath(sibling.fd, files, sibling.isDirectory);
    });
    allowPath(ruleset, paths_.projectsDir() / projectId, files);
    allowPath(ruleset, tools_.root, access::kReadExecute);
    if (role == Role::toolInstall) {
      // The tool manager keeps one store for every project: a release's tools are installed once.
      for (const fs::path& store : tools_.stores) allowPath(ruleset, store, files);
    }
    // A server takes its own port only; scripts have none, and take only a port that the kernel
    // picks (a test server of a build), never one that another project or Caddy listens on.
    ruleset.allowPort(static_cast<std::uint16_t>(role == Role::application ? port : 0), access::kBindTcp);
    sandbox.restrictions.ruleset = std::move(ruleset).finish();
  } catch (const std::exception&) {
    std::throw_with_nested(std::runtime_error("cannot confine the processes of project " + projectId));
  }
  return sandbox;
}

}  // namespace cairnfield::confine
