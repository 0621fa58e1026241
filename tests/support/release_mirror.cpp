#include "tests/support/release_mirror.hpp"

#ifndef CAIRNFIELD_RELEASE_MIRROR_DIR
#error "the build defines CAIRNFIELD_RELEASE_MIRROR_DIR, CAIRNFIELD_MIRROR_CADDY_VERSION and CAIRNFIELD_MIRROR_MISE_VERSION"
#endif

namespace cairnfield::testing {

std::filesystem::path ReleaseFiles::directory() { return CAIRNFIELD_RELEASE_MIRROR_DIR; }
std::string ReleaseFiles::caddyVersion() { return CAIRNFIELD_MIRROR_CADDY_VERSION; }
std::string ReleaseFiles::miseVersion() { return CAIRNFIELD_MIRROR_MISE_VERSION; }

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
  for (const std::string& name : {ReleaseFiles::caddyAsset(), ReleaseFiles::caddyChecksums()}) {
    server.route("GET", caddy + name, Reply::file(ReleaseFiles::caddyFile(name)));
  }
  for (const std::string& name : {ReleaseFiles::miseAsset(), ReleaseFiles::miseChecksums()}) {
    server.route("GET", mise + name, Reply::file(ReleaseFiles::miseFile(name)));
  }
}

ReleaseMirror::ReleaseMirror(const boost::asio::any_io_executor& executor) : server_(executor) {
  serveReleases(server_);
}

}  // namespace cairnfield::testing
