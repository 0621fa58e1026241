#pragma once
// The global Caddyfile of development mode as the agent writes it, less `persist_config off`, which
// Debian's Caddy 2.6 (the one the tests' release mirror serves) does not know. Put in place by hand
// before the agent starts, it is used unchanged. Users link agent_caddy.

#include "agent/host/caddy/admin_endpoint.hpp"
#include "agent/host/caddy/caddyfile.hpp"
#include "tests/support/test_files.hpp"

#include <filesystem>
#include <string>

namespace cairnfield::testing {

// Writes `<caddyDir>/Caddyfile.dev` for the web front whose install directory is `caddyDir`, with
// its admin endpoint.
inline void writeDebianCaddyfile(const std::filesystem::path& caddyDir) {
  caddy::GlobalCaddyfileSettings global;
  global.developmentMode = true;
  global.storageRoot = caddyDir / "data";
  global.logPath = caddyDir / "caddy.log";
  global.adminAddress = caddy::adminAddressFor(caddyDir);
  std::string text = caddy::globalCaddyfileText(global, "\n");
  const std::string unknownOption = "  persist_config off\n";
  text.erase(text.find(unknownOption), unknownOption.size());
  writeFile(caddyDir / "Caddyfile.dev", text);
}

}  // namespace cairnfield::testing
