#pragma once
// A release mirror on loopback: the Caddy and mise release archives and checksum lists, built
// from the machine's binaries by scripts/build_release_mirror at build time and served under the
// addresses the agent builds from its release bases: "<base>/v<version>/<file>".

#include "tests/support/http_test_server.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <string>

namespace cairnfield::testing {

// The files of the mirror as the build made them.
struct ReleaseFiles {
  // The directory that holds `caddy/v<version>/...` and `mise/v<version>/...`.
  static std::filesystem::path directory();
  // The versions the mirror was built for: the agent's default settings.
  static std::string caddyVersion();
  static std::string miseVersion();
  // "caddy_<version>_linux_amd64.tar.gz" (the binary `caddy` at its root) and its SHA-512 list
  // "caddy_<version>_checksums.txt".
  static std::string caddyAsset();
  static std::string caddyChecksums();
  // "mise-v<version>-linux-x64.tar.gz" (unpacks to mise/bin/mise) and its SHA-256 list
  // "SHASUMS256.txt", whose lines read "<digest>  ./<file>".
  static std::string miseAsset();
  static std::string miseChecksums();
  // Where each of those files lies on disk.
  static std::filesystem::path caddyFile(const std::string& name);
  static std::filesystem::path miseFile(const std::string& name);
};

// Routes GET requests for the mirror's four files on `server`: "/releases/caddy/v<version>/<file>"
// and "/releases/mise/v<version>/<file>". Other paths stay as the server answers them.
void serveReleases(HttpTestServer& server);

// A loopback server of its own that serves the mirror.
class ReleaseMirror {
 public:
  explicit ReleaseMirror(const boost::asio::any_io_executor& executor);

  // The release bases to put in the agent's settings (CADDY_RELEASE_BASE, MISE_RELEASE_BASE).
  std::string caddyReleaseBase() const { return server_.url("/releases/caddy"); }
  std::string miseReleaseBase() const { return server_.url("/releases/mise"); }

  // The server, for its request record or for routes that replace a file with a fault.
  HttpTestServer& server() { return server_; }

 private:
  HttpTestServer server_;
};

}  // namespace cairnfield::testing
