#pragma once
// The askpass program through which Git reads the access token: a small script in the state
// directory that prints the token from the environment, so that the token never stands on a
// command line or in a URL.

#include <filesystem>
#include <string>
#include <string_view>

namespace cairnfield::git {

// The variable that carries the token to the askpass script.
inline constexpr std::string_view kTokenVariable = "CAIRNFIELD_GIT_TOKEN";

// The script's file name on the operating system: git-askpass.cmd on Windows, else git-askpass.sh.
std::string askpassFileName(std::string_view os);

// The script's content: its lines, each ended by the system's line end (CR LF on Windows).
std::string askpassScript(std::string_view os);

// The script's path in `stateDir`. The file is created once, with mode 0700 outside Windows; an
// existing file is used as it is.
std::filesystem::path ensureAskpassScript(const std::filesystem::path& stateDir, std::string_view os);

}  // namespace cairnfield::git
