/*
 * Derives the download names of a release from platform, version and base address, and the path of
 * its binary, by joining strings and paths alone. No network or disk is touched, so an unsupported
 * platform fails before anything is fetched.
 */
#include "agent/host/mise/mise_assets.hpp"

#include <stdexcept>

namespace cairnfield::mise {

MiseAsset miseAsset(const host::Platform& platform, std::string_view version, std::string_view releaseBase) {
  const std::string os = host::releaseSystemWord(platform.os, "macos");
  const bool knownArch = platform.arch == "x64" || platform.arch == "arm64";
  // An empty system word marks an operating system without a release.
  if (os.empty() || !knownArch) {
    throw std::runtime_error("unsupported platform/arch combo: " + platform.os + "/" + platform.arch);
  }
  const std::string extension(host::archiveExtension(platform.os));
  const std::string folder = std::string(releaseBase) + "/v" + std::string(version) + "/";
  MiseAsset result;
  result.asset = "mise-v" + std::string(version) + "-" + os + "-" + platform.arch + extension;
  result.archiveUrl = folder + result.asset;
  result.checksumUrl = folder + "SHASUMS256.txt";
  return result;
}

std::filesystem::path miseBinary(const std::filesystem::path& miseDir, std::string_view os) {
  // The first "mise" is the folder that the archive brings along, below the manager's own
  // directory.
  return miseDir / "mise" / "bin" / host::executableName(os, "mise");
}

}  // namespace cairnfield::mise
