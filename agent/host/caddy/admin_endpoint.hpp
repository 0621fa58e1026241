#pragma once
// Caddy's admin endpoint: the address at which the agent's Caddy takes its configuration, and
// requests to an endpoint given as a Caddy network address. The agent's own endpoint is an
// abstract unix socket: no file to remove or to guard, and, unlike a TCP port, closed to a project
// confined with Landlock's scope of abstract unix sockets.

#include "agent/http/http_client.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace cairnfield::caddy {

// Where Caddy's admin endpoint listens when its configuration names none (and CADDY_ADMIN is not
// set), as under the global Caddyfile of agents before the endpoint moved.
inline constexpr std::string_view kDefaultAdminAddress = "localhost:2019";

// The admin address of the web server installed in `installDir`:
// "unix/@cairnfield-caddy-admin-<the first 16 hexadecimal digits of the directory's SHA-256>".
// Abstract names are shared by a network namespace, so each agent home has a name of its own.
std::string adminAddressFor(const std::filesystem::path& installDir);

// A GET of `target` at the admin endpoint `address`, a Caddy network address: "host:port" or
// "tcp/host:port" (an empty host is the loopback address), or "unix//path" and "unix/@name" with an
// optional "|mode" after them. Over TCP the Host header is "host:port", over a unix socket it is
// empty: the one value that Caddy 2.6 and later all accept there. Throws std::invalid_argument for
// any other network.
http::Request adminRequest(std::string_view address, std::string target);

// Whether `address` is a unix socket ("unix/..."), which no other machine and, by file mode or
// Landlock scope, not every local process can reach.
bool isUnixAddress(std::string_view address);

}  // namespace cairnfield::caddy
