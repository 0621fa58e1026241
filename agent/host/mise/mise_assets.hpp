#pragma once
// Where the tool manager's release for a platform is published and where it unpacks.

#include "agent/platform/platform.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace cairnfield::mise {

// The release archive of one platform and the checksum list that covers it.
struct MiseAsset {
  // The archive's file name, such as "mise-v2026.9.15-linux-x64.tar.gz".
  std::string asset;
  // "<release base>/v<version>/<asset>".
  std::string archiveUrl;
  // "<release base>/v<version>/SHASUMS256.txt", SHA-256 digests.
  std::string checksumUrl;

  bool operator==(const MiseAsset&) const = default;
};

// The release of `version` (without a leading "v") for `platform`: "mise-v<version>-<os>-<arch>"
// with <os> "linux", "macos" or "windows" and <arch> "x64" or "arm64", ".zip" on Windows and
// ".tar.gz" elsewhere. Any other system or processor fails with
// "unsupported platform/arch combo: <os>/<arch>".
MiseAsset miseAsset(const host::Platform& platform, std::string_view version, std::string_view releaseBase);

// The binary inside the tool manager's directory once the archive is unpacked there:
// "mise/bin/mise", "mise/bin/mise.exe" on Windows.
std::filesystem::path miseBinary(const std::filesystem::path& miseDir, std::string_view os);

}  // namespace cairnfield::mise
