/*
 * Builds the state directory's path from a home directory, asking the environment first and the
 * account database second.
 */
#include "agent/state/state_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "agent/base/files.hpp"

namespace cairnfield {

StatePaths::StatePaths(const std::filesystem::path& home)
    : stateDir_(files::resolvePath(home) / ".config" / "cairnfield") {}

StatePaths StatePaths::forCurrentUser() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return StatePaths(home);
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A user without an entry gives 0 with a null result, so both are tested; the strings found
  // point into buffer.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return StatePaths(found->pw_dir);
  }
  throw std::runtime_error("cannot find the home directory: HOME is not set and the user has no account entry");
}

}  // namespace cairnfield
