/*
 * Turns the mirror directory and versions fixed at build time into file names, disk paths and HTTP
 * routes. serveReleases joins versions and asset names into request targets, has the development
 * service look each one up under the mirror directory, and registers a GET route for each file
 * found. ReleaseMirror runs it on its own server while being constructed.
 */
#include "tests/support/release_mirror.hpp"

#include <stdexcept>

#include "devservice/release_files.hpp"

#ifndef CAIRNFIELD_RELEASE_MIRROR_DIR
#error \
    "the build defines CAIRNFIELD_RELEASE_MIRROR_DIR, CAIRNFIELD_MIRROR_CADDY_VERSION and CAIRNFIELD_MIRROR_MISE_VERSION"
#endif

namespace cairnfield::testing {

std::filesystem::path ReleaseFiles::directory() { return CAIRNFIELD_RELEASE_MIRROR_DIR; }
std::string ReleaseFiles::caddyVersion() { return CAIRNFIELD_MIRROR_CADDY_VERSION; }
std::string ReleaseFiles::miseVersion() { return CAIRNFIELD_MIRROR_MISE_VERSION; }

// The "v" stands in the directory but not in this file name: version 1.2.3 gives
// "v1.2.3/caddy_1.2.3_linux_amd64.tar.gz". The mise asset carries it in both.
std::string ReleaseFiles::caddyAsset() { return "caddy_" + caddyVersion() + "_linux_amd64.tar.gz"; }
std::string ReleaseFiles::caddyChecksums() { return "caddy_" + caddyVersion() + "_checksums.txt"; }
std::string ReleaseFiles::miseAsset() { return "mise-v" + miseVersion() + "-linux-x64.tar.gz"; }
std::string ReleaseFiles::miseChecksums() { return "SHASUMS256.txt"; }

std::filesystem::path ReleaseFiles::caddyFile(const std::string& name) {
  return directory() / "caddy" / ("v" + caddyVersion()) / name;
}

std::filesystem::path ReleaseFiles::miseFile(const std::string& name) {
  return directory() / "mise" / ("v" + miseVersion()) / name;
}

void serveReleases(HttpTestServer& server) {
  const std::string caddy = "/releases/caddy/v" + ReleaseFiles::caddyVersion() + "/";
  const std::string mise = "/releases/mise/v" + ReleaseFiles::miseVersion() + "/";
  for (const std::string& target : {caddy + ReleaseFiles::caddyAsset(), caddy + ReleaseFiles::caddyChecksums(),
                                    mise + ReleaseFiles::miseAsset(), mise + ReleaseFiles::miseChecksums()}) {
    // The development service's own lookup, so that tests and the demo serve one mirror alike.
    const auto file = devservice::releaseFile(ReleaseFiles::directory(), target);
    // A missing file ends the setup with the target's name, before a test could run into it as a
    // failed download.
    if (!file) throw std::runtime_error("the release mirror lacks " + target + "; the build makes it");
    server.route("GET", target, Reply::file(*file));
  }
}

ReleaseMirror::ReleaseMirror(const boost::asio::any_io_executor& executor) : server_(executor) {
  serveReleases(server_);
}

}  // namespace cairnfield::testing
