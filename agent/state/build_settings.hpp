#pragma once
// The settings the agent is built with: the members of its settings bundle (the service's
// address, the tool versions to download and where from, and the development switch), read
// once when the agent loads. The version is compiled in (agent/base/version.hpp).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/json.hpp"

namespace cairnfield {

struct BuildSettings {
  std::string authBaseUrl;             // AUTH_BASE_URL: the service's base URL
  std::string miseVersion;             // MISE_VERSION: bare version number of the tool manager
  std::string caddyVersion;            // CADDY_VERSION: bare version number of the web server
  std::string caddyReleaseBase;        // CADDY_RELEASE_BASE: where the web server's releases are
  std::string miseReleaseBase;         // MISE_RELEASE_BASE: where the tool manager's releases are
  std::optional<std::string> devHttp;  // CAIRNFIELD_DEV_HTTP: absent in ordinary builds
  // HEARTBEAT_PAUSE_MS and HEARTBEAT_LIMIT_MS: the heartbeat loop's pause after each beat and its
  // limit on a whole beat, in milliseconds; absent in the product's bundle, which keeps the loop's
  // own 60000 and 10000. Test bundles shorten them.
  std::optional<std::chrono::milliseconds> heartbeatPause;
  std::optional<std::chrono::milliseconds> heartbeatLimit;
  // API_REQUEST_LIMIT_MS: the limit on the reply head of a call to the service's API, in
  // milliseconds; absent in the product's bundle, which keeps 10000. Test bundles shorten it.
  std::optional<std::chrono::milliseconds> apiRequestLimit;
  // DRAIN_LIMIT_MS: how long a replaced application may go on finishing its requests after the
  // termination request, in milliseconds; absent in the product's bundle, which keeps the
  // deployer's own 30000. Tests shorten it.
  std::optional<std::chrono::milliseconds> drainLimit;
  // GIT_RUN_LIMIT and BUILD_LIMIT: how many Git runs against remotes, and how many builds, the
  // agent runs at once; absent in the product's bundle, which keeps the agent's own bounds.
  // Benchmarks set them to compare bounds.
  std::optional<int> gitRunLimit;
  std::optional<int> buildLimit;
  // LANDLOCK_ABI_LIMIT: the highest Landlock ABI version with which the projects' processes are
  // confined, 0 for none; absent in the product's bundle, which uses what the kernel offers. Tests
  // set it to stand for an older kernel, or one without Landlock.
  std::optional<int> landlockAbiLimit;
  // MIN_FREE_DISK_MB: the free space, in MiB, that the file system under the state directory must
  // have for a deploy to start (0: no floor); absent in the product's bundle, which keeps the
  // deployer's own floor. Test bundles set a small one, so that a small disk never postpones a test's
  // deploys, or one of their own to make it.
  std::optional<int> minFreeDiskMb;

  // Development mode is on when CAIRNFIELD_DEV_HTTP, trimmed and lower-cased, is "true".
  bool developmentMode() const;

  // The settings from a decoded bundle; throws std::runtime_error naming the member at fault,
  // or one of the "Invalid base URL: ..." messages for a base URL that is no http(s) URL.
  static BuildSettings fromJson(const Json& bundle);
};

// Reads the settings bundle at `path`; throws std::runtime_error with a one-line message when the
// file is missing, is not a JSON object, or breaks a rule of fromJson.
BuildSettings loadBuildSettings(const std::filesystem::path& path);

}  // namespace cairnfield
