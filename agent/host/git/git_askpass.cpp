#include "agent/host/git/git_askpass.hpp"

#include "agent/base/files.hpp"
#include "agent/platform/platform.hpp"

namespace cairnfield::git {

std::string askpassFileName(std::string_view os) { return host::scriptFileName(os, "git-askpass"); }

std::string askpassScript(std::string_view os) { return host::printVariableScript(os, kTokenVariable); }

std::filesystem::path ensureAskpassScript(const std::filesystem::path& stateDir, std::string_view os) {
  const std::filesystem::path path = stateDir / askpassFileName(os);
  if (files::fileExists(path)) return path;
  files::ensureDir(stateDir);
  // Runs that find the file missing at the same time write the same bytes; the atomic write
  // gives the mode from the file's creation on.
  if (host::filesHavePermissionBits(os)) {
    files::atomic::write(path, askpassScript(os), std::filesystem::perms::owner_all);
  } else {
    files::atomic::write(path, askpassScript(os));
  }
  return path;
}

}  // namespace cairnfield::git
