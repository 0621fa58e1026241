/*
 * Feeds small JSON bundles to BuildSettings::fromJson and pins both the values it accepts and the
 * exact text of its errors. The cases start from a bundle with just the five required members,
 * change what they are about, and read the result directly or through failure, which turns a
 * thrown error into a string. The last test goes through loadBuildSettings and real files in a
 * temporary directory.
 */
#include "agent/state/build_settings.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace cairnfield {
namespace {

// The smallest valid bundle when base is an http(s) URL: no optional member is set, so a test adds
// just what it is about.
Json bundle(const std::string& base) {
  return Json{{"AUTH_BASE_URL", base},
              {"MISE_VERSION", "2026.9.15"},
              {"CADDY_VERSION", "2.11.9"},
              {"CADDY_RELEASE_BASE", "http://127.0.0.1:9/caddy"},
              {"MISE_RELEASE_BASE", "http://127.0.0.1:9/mise"}};
}

// The message of the error that fromJson throws, or an empty string when it accepts the bundle. An
// exception of another kind passes through and fails the test.
std::string failure(const Json& value) {
  try {
    BuildSettings::fromJson(value);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "";
}

TEST(BuildSettings, ChecksTheBaseUrlAndTheMembers) {
  EXPECT_EQ(BuildSettings::fromJson(bundle("https://service.example")).authBaseUrl, "https://service.example");
  EXPECT_EQ(failure(bundle("ftp://service.example")),
            "Invalid base URL: ftp://service.example. URL must include 'http://' or 'https://'");
  EXPECT_EQ(failure(bundle("service.example")), "Invalid base URL: service.example. Please provide a valid base URL.");

  auto missing = bundle("http://127.0.0.1:1");
  missing.erase("MISE_VERSION");
  EXPECT_EQ(failure(missing), "the member MISE_VERSION is missing");
  auto wrongKind = bundle("http://127.0.0.1:1");
  // The member is present but a number, which fails the second check of requiredText rather than
  // the one for missing members.
  wrongKind["CADDY_VERSION"] = 2;
  EXPECT_EQ(failure(wrongKind), "the member CADDY_VERSION must be a non-empty text");
}

TEST(BuildSettings, TimingsAreOptionalWholeMilliseconds) {
  const auto product = BuildSettings::fromJson(bundle("http://127.0.0.1:1"));
  EXPECT_EQ(product.heartbeatPause, std::nullopt);
  EXPECT_EQ(product.heartbeatLimit, std::nullopt);
  EXPECT_EQ(product.apiRequestLimit, std::nullopt);
  EXPECT_EQ(product.drainLimit, std::nullopt);
  auto shortened = bundle("http://127.0.0.1:1");
  shortened["HEARTBEAT_PAUSE_MS"] = 500;
  shortened["HEARTBEAT_LIMIT_MS"] = 1500;
  shortened["API_REQUEST_LIMIT_MS"] = 1400;
  shortened["DRAIN_LIMIT_MS"] = 3000;
  const auto settings = BuildSettings::fromJson(shortened);
  EXPECT_EQ(settings.heartbeatPause, std::chrono::milliseconds(500));
  EXPECT_EQ(settings.heartbeatLimit, std::chrono::milliseconds(1500));
  EXPECT_EQ(settings.apiRequestLimit, std::chrono::milliseconds(1400));
  EXPECT_EQ(settings.drainLimit, std::chrono::milliseconds(3000));
  for (const char* name : {"HEARTBEAT_PAUSE_MS", "API_REQUEST_LIMIT_MS", "DRAIN_LIMIT_MS"}) {
    // 0 and 86400001 lie one step outside the range of 1 to 86400000, which is one day; 2.5 and
    // "500" fail for their kind, not their size.
    for (const Json& wrong : {Json(0), Json(-5), Json(2.5), Json("500"), Json(86400001)}) {
      auto broken = bundle("http://127.0.0.1:1");
      broken[name] = wrong;
      EXPECT_EQ(failure(broken),
                std::string("the member ") + name + " must be a whole number of milliseconds from 1 to 86400000")
          << wrong.dump();
    }
  }
}

TEST(BuildSettings, ConcurrencyBoundsAreOptionalCounts) {
  const auto product = BuildSettings::fromJson(bundle("http://127.0.0.1:1"));
  EXPECT_EQ(product.gitRunLimit, std::nullopt);
  EXPECT_EQ(product.buildLimit, std::nullopt);
  auto set = bundle("http://127.0.0.1:1");
  set["GIT_RUN_LIMIT"] = 3;
  // 1024 is the highest count allowed; 1025 is refused below.
  set["BUILD_LIMIT"] = 1024;
  const auto settings = BuildSettings::fromJson(set);
  EXPECT_EQ(settings.gitRunLimit, 3);
  EXPECT_EQ(settings.buildLimit, 1024);
  for (const char* name : {"GIT_RUN_LIMIT", "BUILD_LIMIT"}) {
    for (const Json& wrong : {Json(0), Json(-1), Json(1.5), Json("4"), Json(1025)}) {
      auto broken = bundle("http://127.0.0.1:1");
      broken[name] = wrong;
      EXPECT_EQ(failure(broken), std::string("the member ") + name + " must be a whole number from 1 to 1024")
          << wrong.dump();
    }
  }
}

TEST(BuildSettings, LandlockLimitAndDiskFloorAreOptionalNumbersFromZero) {
  struct Case {
    const char* name;
    // A pointer to member lets one loop check two different fields of BuildSettings.
    std::optional<int> BuildSettings::*member;
    int highest;
  };
  for (const Case& each : {Case{"LANDLOCK_ABI_LIMIT", &BuildSettings::landlockAbiLimit, 1000},
                           Case{"MIN_FREE_DISK_MB", &BuildSettings::minFreeDiskMb, 1048576}}) {
    EXPECT_EQ(BuildSettings::fromJson(bundle("http://127.0.0.1:1")).*each.member, std::nullopt) << each.name;
    // Both ends of the range are included, so 0 must be stored as a value and not be taken for an
    // absent member.
    for (const int value : {0, 4, each.highest}) {
      auto set = bundle("http://127.0.0.1:1");
      set[each.name] = value;
      EXPECT_EQ(BuildSettings::fromJson(set).*each.member, value) << each.name;
    }
    // highest + 1 gives 1001 for the Landlock limit and 1048577 for the disk floor.
    for (const Json& wrong : {Json(-1), Json(1.5), Json("4"), Json(each.highest + 1)}) {
      auto broken = bundle("http://127.0.0.1:1");
      broken[each.name] = wrong;
      EXPECT_EQ(failure(broken), std::string("the member ") + each.name + " must be a whole number from 0 to " +
                                     std::to_string(each.highest))
          << wrong.dump();
    }
  }
}

TEST(BuildSettings, DevelopmentModeIsTrimmedAndCaseBlind) {
  auto settings = BuildSettings::fromJson(bundle("http://127.0.0.1:1"));
  EXPECT_FALSE(settings.developmentMode());
  for (const char* on : {"true", " TRUE\n", "True"}) {
    // Setting the field directly is enough, since developmentMode reads it anew on each call.
    settings.devHttp = on;
    EXPECT_TRUE(settings.developmentMode()) << on;
  }
  // Trimming removes space at the ends but not inside, so "tru e" stays off.
  for (const char* off : {"", "false", "1", "yes", "tru e"}) {
    settings.devHttp = off;
    EXPECT_FALSE(settings.developmentMode()) << off;
  }
}

TEST(BuildSettings, FileErrorsAreOneLine) {
  testing::TempDir dir;
  EXPECT_THROW(loadBuildSettings(dir / "missing.json"), std::runtime_error);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read.
  std::ofstream(dir / "broken.json") << "{";
  try {
    loadBuildSettings(dir / "broken.json");
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "the settings bundle " + (dir / "broken.json").string() + " is not valid JSON");
  }
  std::ofstream(dir / "good.json") << bundle("http://127.0.0.1:7780").dump();
  EXPECT_EQ(loadBuildSettings(dir / "good.json").miseVersion, "2026.9.15");
}

}  // namespace
}  // namespace cairnfield
