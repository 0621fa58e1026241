#pragma once
// The names under which the agent knows operating systems and processors. They travel to the
// service and select the downloads of the tools the agent installs.

#include <string>
#include <string_view>

namespace cairnfield::host {

inline constexpr std::string_view kLinux = "linux";
inline constexpr std::string_view kDarwin = "darwin";
inline constexpr std::string_view kWindows = "win32";

// An operating system and a processor, such as "linux" and "x64".
struct Platform {
  std::string os;
  std::string arch;

  bool operator==(const Platform&) const = default;
};

// The operating system's name for a kernel name as uname(2) reports it: "Linux" gives "linux",
// "Darwin" gives "darwin", "Windows_NT" and the like give "win32", others their lower-case form.
std::string osName(std::string_view sysname);

// The processor's name for a machine name as uname(2) reports it: "x86_64" gives "x64",
// "aarch64" gives "arm64", "i686" gives "ia32"; names without a rule are kept as they are.
std::string archName(std::string_view machine);

// The platform this agent runs on.
Platform currentPlatform();

// The line end of files written for other programs on the operating system `os`: CR LF on
// Windows, LF elsewhere.
constexpr std::string_view lineEndFor(std::string_view os) { return os == kWindows ? "\r\n" : "\n"; }

}  // namespace cairnfield::host
