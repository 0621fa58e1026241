/*
 * Pins the archive names, URLs and executable names that are derived for a platform, and the
 * refusal of platforms without a release. The expected texts are written out in full, so a change
 * in the naming scheme shows up here.
 */
#include "agent/host/caddy/caddy_assets.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace cairnfield::caddy {
namespace {

constexpr std::string_view kBase = "https://releases.test/caddy";

TEST(CaddyAssetTest, NamesTheArchiveOfEverySupportedPlatform) {
  const std::string darwin(host::kDarwin), windows(host::kWindows);
  struct Case {
    host::Platform platform;
    std::string asset;
  };
  const Case cases[] = {
      {{"linux", "x64"}, "caddy_2.11.9_linux_amd64.tar.gz"}, {{"linux", "arm64"}, "caddy_2.11.9_linux_arm64.tar.gz"},
      {{darwin, "x64"}, "caddy_2.11.9_mac_amd64.tar.gz"},    {{darwin, "arm64"}, "caddy_2.11.9_mac_arm64.tar.gz"},
      {{windows, "x64"}, "caddy_2.11.9_windows_amd64.zip"},  {{windows, "arm64"}, "caddy_2.11.9_windows_arm64.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform.os + "/" + c.platform.arch);
    const CaddyAsset release = caddyAsset(c.platform, "2.11.9", kBase);
    EXPECT_EQ(release.asset, c.asset);
    EXPECT_EQ(release.archiveUrl, "https://releases.test/caddy/v2.11.9/" + c.asset);
    EXPECT_EQ(release.checksumUrl, "https://releases.test/caddy/v2.11.9/caddy_2.11.9_checksums.txt");
  }
}

TEST(CaddyAssetTest, RefusesOtherSystemsAndProcessors) {
  // The first pair has only a wrong system, the next two only a wrong processor, and the last has
  // both: either one must be enough for a refusal.
  const host::Platform unsupported[] = {
      {"freebsd", "x64"}, {"linux", "ia32"}, {std::string(host::kWindows), "arm"}, {"sunos", "ppc64"}};
  for (const host::Platform& platform : unsupported) {
    try {
      caddyAsset(platform, "2.11.9", kBase);
      // Reached only when caddyAsset returns; without this line an accepted platform would leave
      // the test green.
      ADD_FAILURE() << platform.os << "/" << platform.arch << " was accepted";
    } catch (const std::runtime_error& error) {
      // The message repeats the platform's own words, not release words such as "mac" or "amd64".
      EXPECT_EQ(error.what(), "unsupported platform/arch combo: " + platform.os + "/" + platform.arch);
    }
  }
}

TEST(CaddyAssetTest, ExecutableNameFollowsTheSystem) {
  EXPECT_EQ(caddyExecutableName(host::kWindows), "caddy.exe");
  EXPECT_EQ(caddyExecutableName(host::kLinux), "caddy");
  EXPECT_EQ(caddyExecutableName(host::kDarwin), "caddy");
}

}  // namespace
}  // namespace cairnfield::caddy
