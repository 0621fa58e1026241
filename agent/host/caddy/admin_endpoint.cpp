/*
 * Derives the admin address for an installation and builds requests to such addresses. The address
 * comes from a digest of the directory's path as written, so two spellings of one directory give
 * two addresses. A request takes either the unix socket or the TCP form, depending on the network
 * before the first slash.
 */
#include "agent/host/caddy/admin_endpoint.hpp"

#include "agent/base/text.hpp"

#include <openssl/evp.h>

#include <span>
#include <stdexcept>
#include <utility>

namespace cairnfield::caddy {

std::string adminAddressFor(const std::filesystem::path& installDir) {
  const std::string directory = installDir.string();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(directory.data(), directory.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("cannot compute the SHA-256 digest of " + directory);
  }
  return "unix/@cairnfield-caddy-admin-" + lowerHex(std::span(digest, 8));
}

bool isUnixAddress(std::string_view address) { return toLowerAscii(address).starts_with("unix/"); }

http::Request adminRequest(std::string_view address, std::string target) {
  // As Caddy reads a network address: the network before the first slash, TCP without one.
  std::string network = "tcp";
  std::string_view rest = address;
  if (const auto slash = address.find('/'); slash != std::string_view::npos) {
    network = toLowerAscii(trimmed(address.substr(0, slash)));
    rest = address.substr(slash + 1);
  }
  http::Request request;
  if (network == "unix") {
    request.url = "http://localhost" + target;
    request.headers = {{"Host", ""}};
    // Cuts off an optional mode: "unix//run/caddy.sock|0220" leaves "/run/caddy.sock". Without a
    // '|' the whole rest is kept.
    request.unixSocket = std::string(rest.substr(0, rest.find('|')));
    return request;
  }
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    throw std::invalid_argument("caddy's admin endpoint at " + std::string(address) +
                                " cannot be reached: only tcp and unix sockets can");
  }
  // An empty host listens on every interface, the loopback one included.
  std::string hostPort(rest);
  if (hostPort.starts_with(':')) hostPort = (network == "tcp6" ? "[::1]" : "127.0.0.1") + hostPort;
  request.url = "http://" + hostPort + target;
  return request;
}

}  // namespace cairnfield::caddy
