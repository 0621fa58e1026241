#pragma once
// Where the web server's release for a platform is published, and the name of its executable.

#include "agent/platform/platform.hpp"

#include <string>
#include <string_view>

namespace cairnfield::caddy {

// The release archive of one platform and the checksum list that covers it.
struct CaddyAsset {
  // The archive's file name, such as "caddy_2.11.9_linux_amd64.tar.gz".
  std::string asset;
  // "<release base>/v<version>/<asset>".
  std::string archiveUrl;
  // "<release base>/v<version>/caddy_<version>_checksums.txt", SHA-512 digests.
  std::string checksumUrl;

  bool operator==(const CaddyAsset&) const = default;
};

// The release of `version` (without a leading "v") for `platform`: "caddy_<version>_<os>_<arch>"
// with <os> "mac", "linux" or "windows" and <arch> "amd64" or "arm64", ".zip" on Windows and
// ".tar.gz" elsewhere. Any other system or processor fails with
// "unsupported platform/arch combo: <os>/<arch>".
CaddyAsset caddyAsset(const host::Platform& platform, std::string_view version, std::string_view releaseBase);

// The executable's file name on the operating system `os`: "caddy.exe" on Windows, else "caddy".
std::string caddyExecutableName(std::string_view os);

}  // namespace cairnfield::caddy
