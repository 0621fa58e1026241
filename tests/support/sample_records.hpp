#pragma once
// Valid records as the service sends them, for tests and benchmarks.

#include <cstdio>
#include <string>

#include "agent/base/json.hpp"

namespace cairnfield::testing {

// A version-4 UUID that differs for every `n`.
inline std::string sampleUuid(int n, int salt = 0) {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-4%03x-8%03x-%012x", n, salt & 0xffff, n & 0xfff, salt & 0xfff, n);
  return text;
}

// A server project (odd `n`) or a static site (even `n`), each with its own domains.
inline Json sampleProjectJson(int n) {
  const bool isStatic = n % 2 == 0;
  Json config = {
      {"branch", "main"},
      {"buildScript", "npm run build"},
      {"cwd", "."},
      {"domains", {"app" + std::to_string(n) + ".example.com", "www.app" + std::to_string(n) + ".example.com"}},
      {"enabled", true},
      {"installScript", "npm ci"},
      {"tools", "node 22.11.0\n# pinned\n"},
  };
  if (isStatic) {
    config["isSpa"] = true;
    config["isStatic"] = true;
    config["outputDir"] = "dist";
  } else {
    config["port"] = 3000 + n;
    config["isStatic"] = false;
    config["runScript"] = "node server.js";
  }
  return Json{
      {"connectionId", sampleUuid(n, 1)},
      {"createdOn", "2026-11-02T10:00:00.000Z"},
      {"externalRepoId", std::to_string(100000 + n)},
      {"id", sampleUuid(n, 2)},
      {"name", "project-" + std::to_string(n)},
      {"orgId", "org-1"},
      {"owner", "acme"},
      {"provider", "github"},
      {"repoName", "repo-" + std::to_string(n)},
      {"updatedOn", 1796292000000},
      {"config", config},
  };
}

// A heartbeat reply with `count` projects.
inline Json sampleHeartbeatReplyJson(int count, const std::string& agentId = sampleUuid(7, 7)) {
  Json projects = Json::array();
  for (int n = 0; n < count; ++n) projects.push_back(sampleProjectJson(n));
  return Json{{"agentId", agentId}, {"projects", projects}};
}

}  // namespace cairnfield::testing
