/*
 * Builds the file names and download URLs of a Caddy release from a platform, a version and a base
 * URL. It is text building alone: nothing is fetched, and no check is made that the release
 * exists.
 */
#include "agent/host/caddy/caddy_assets.hpp"

#include <stdexcept>

namespace cairnfield::caddy {

CaddyAsset caddyAsset(const host::Platform& platform, std::string_view version, std::string_view releaseBase) {
  const std::string os = host::releaseSystemWord(platform.os, "mac");
  std::string arch;
  if (platform.arch == "arm64") {
    arch = "arm64";
  } else if (platform.arch == "x64") {
    arch = "amd64";
  }
  // An empty word marks a system or processor without a release, so one check covers both before
  // any name is built.
  if (os.empty() || arch.empty()) {
    throw std::runtime_error("unsupported platform/arch combo: " + platform.os + "/" + platform.arch);
  }

  const std::string versionText(version);
  const std::string extension(host::archiveExtension(platform.os));
  const std::string folder = std::string(releaseBase) + "/v" + versionText + "/";
  CaddyAsset release;
  release.asset = "caddy_" + versionText + "_" + os + "_" + arch + extension;
  release.archiveUrl = folder + release.asset;
  release.checksumUrl = folder + "caddy_" + versionText + "_checksums.txt";
  return release;
}

std::string caddyExecutableName(std::string_view os) { return host::executableName(os, "caddy"); }

}  // namespace cairnfield::caddy
