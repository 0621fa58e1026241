/*
 * Pins the exact archive names, addresses and binary paths for fixed inputs, and the error text
 * for platforms without a release. The expected values are mostly written out in full, so a change
 * in the naming scheme shows up here.
 */
#include "agent/host/mise/mise_assets.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace cairnfield::mise {
namespace {

TEST(MiseAssets, NamesTheArchiveOfEverySupportedPlatform) {
  const std::string base = "https://releases.example/mise";
  // The platform constants are turned into strings because the table's Platform entries hold their
  // words as strings.
  const std::string darwin(host::kDarwin), windows(host::kWindows);
  const struct {
    host::Platform platform;
    std::string asset;
  } cases[] = {
      {{"linux", "x64"}, "mise-v2026.9.15-linux-x64.tar.gz"},
      {{"linux", "arm64"}, "mise-v2026.9.15-linux-arm64.tar.gz"},
      {{darwin, "x64"}, "mise-v2026.9.15-macos-x64.tar.gz"},
      {{darwin, "arm64"}, "mise-v2026.9.15-macos-arm64.tar.gz"},
      {{windows, "x64"}, "mise-v2026.9.15-windows-x64.zip"},
      {{windows, "arm64"}, "mise-v2026.9.15-windows-arm64.zip"},
  };
  // The folder carries the "v" before the version while the argument does not, and the checksum
  // address is the same for every platform of a version.
  for (const auto& c : cases) {
    const MiseAsset release = miseAsset(c.platform, "2026.9.15", base);
    EXPECT_EQ(release.asset, c.asset);
    EXPECT_EQ(release.archiveUrl, base + "/v2026.9.15/" + c.asset);
    EXPECT_EQ(release.checksumUrl, base + "/v2026.9.15/SHASUMS256.txt");
  }
}

TEST(MiseAssets, RefusesOtherSystemsAndProcessors) {
  // The list covers an unknown system with a known processor, known systems with unknown
  // processors, and a pair where both are unknown.
  const host::Platform platforms[] = {
      {"freebsd", "x64"}, {"linux", "ia32"}, {std::string(host::kWindows), "arm"}, {"sunos", "ppc64"}};
  for (const auto& platform : platforms) {
    try {
      miseAsset(platform, "2026.9.15", "https://releases.example/mise");
      // Reached only when no exception came; without it an accepted platform would pass unnoticed.
      ADD_FAILURE() << platform.os << "/" << platform.arch << " was accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "unsupported platform/arch combo: " + platform.os + "/" + platform.arch);
    }
  }
}

TEST(MiseAssets, PlacesTheBinaryWhereTheArchiveUnpacksIt) {
  // The doubled "mise/mise" is intended: the first is the directory passed in, the second comes
  // from the archive.
  EXPECT_EQ(miseBinary("/home/a/.config/cairnfield/mise", host::kLinux),
            "/home/a/.config/cairnfield/mise/mise/bin/mise");
  EXPECT_EQ(miseBinary("/home/a/.config/cairnfield/mise", host::kWindows),
            "/home/a/.config/cairnfield/mise/mise/bin/mise.exe");
}

}  // namespace
}  // namespace cairnfield::mise
