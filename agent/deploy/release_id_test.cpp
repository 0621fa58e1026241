/*
 * Checks the exact JSON text of a configuration and the release id computed from it. The
 * configurations pass through ProjectConfig::validate first, so the expected texts also hold the
 * defaults it fills in. A fixed server configuration and its literal text serve as the base, and
 * the other tests change single fields of it and look at the effect on the text or the id.
 */
#include "agent/deploy/release_id.hpp"

#include "agent/base/json.hpp"
#include "tests/support/sample_records.hpp"

#include <gtest/gtest.h>

namespace cairnfield::releases {
namespace {

// A field in `changes` replaces the one of the same name or is added, and the rest keep the values
// below.
records::ProjectConfig serverConfig(Json changes = Json::object()) {
  Json config = {
      {"isStatic", false},
      {"runScript", "node server.js"},
      {"port", 3000},
      {"branch", "main"},
      {"buildScript", "npm run build"},
      {"cwd", "."},
      {"domains", {"b.example.com", "a.example.com"}},
      {"enabled", true},
      {"installScript", "npm ci"},
      {"tools", "node 22\n"},
  };
  config.update(changes);
  return records::ProjectConfig::validate(config);
}

// The two timeouts of 120 and useMiseFile are not set by serverConfig; they are defaults. In these
// raw literals \n is a backslash and an n, the escaped form of the real newline in `tools`. The
// domains keep their given order, unsorted.
const std::string kServerText =
    R"({"branch":"main","buildScript":"npm run build","buildTimeout":120,"cwd":".",)"
    R"("domains":["b.example.com","a.example.com"],"enabled":true,"installScript":"npm ci","installTimeout":120,)"
    R"("port":3000,"tools":"node 22\n","useMiseFile":false,"isStatic":false,"runScript":"node server.js"})";

TEST(ReleaseIdTest, ConfigurationIsWrittenInRecordOrderWithDefaults) {
  EXPECT_EQ(configJsonText(serverConfig()), kServerText);

  Json site = {{"branch", "main"},         {"buildScript", ""}, {"buildTimeout", 30},  {"cwd", "web"},
               {"domains", Json::array()}, {"enabled", false},  {"installScript", ""}, {"tools", ""},
               {"useMiseFile", true},      {"isSpa", true},     {"isStatic", true},    {"outputDir", "dist"}};
  // The expected text is cut where the port belongs, between installTimeout and tools, so the
  // three port cases differ only in what stands between the halves.
  const std::string siteText = R"({"branch":"main","buildScript":"","buildTimeout":30,"cwd":"web","domains":[],)"
                               R"("enabled":false,"installScript":"","installTimeout":120,)";
  const std::string siteTail = R"("tools":"","useMiseFile":true,"isSpa":true,"isStatic":true,"outputDir":"dist"})";
  // A static site's port is left out when absent and written as null when sent as null.
  EXPECT_EQ(configJsonText(records::ProjectConfig::validate(site)), siteText + siteTail);
  site["port"] = nullptr;
  EXPECT_EQ(configJsonText(records::ProjectConfig::validate(site)), siteText + R"("port":null,)" + siteTail);
  site["port"] = 8080.5;
  EXPECT_EQ(configJsonText(records::ProjectConfig::validate(site)), siteText + R"("port":8080.5,)" + siteTail);

  // The same order as the record's own JSON form, for the sample projects.
  for (int n = 0; n < 4; ++n) {
    const auto config = records::ProjectConfig::validate(testing::sampleProjectJson(n)["config"]);
    EXPECT_EQ(configJsonText(config), toCompactText(config.toJson()));
  }
}

TEST(ReleaseIdTest, TextsUseShortEscapesAndKeepOtherCharacters) {
  // The control-character case passes its length of 3, as its last byte is a NUL that would
  // otherwise end the string early. The last case shows that 0x7f, UTF-8 bytes and slashes stay
  // unescaped.
  const std::pair<std::string, std::string> cases[] = {
      {"say \"hi\" \\ now", R"(say \"hi\" \\ now)"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {std::string("\x01\x1f\x00", 3), R"(\u0001\u001f\u0000)"},
      {"\x7f caf\xc3\xa9 \xe2\x86\x92 </script> a/b", "\x7f caf\xc3\xa9 \xe2\x86\x92 </script> a/b"},
  };
  for (const auto& [script, written] : cases) {
    SCOPED_TRACE(written);
    const std::string text = configJsonText(serverConfig({{"buildScript", script}}));
    // The closing quote and comma are part of the search, so extra characters after the expected
    // text make it fail.
    EXPECT_NE(text.find(R"("buildScript":")" + written + R"(",)"), std::string::npos) << text;
  }
}

TEST(ReleaseIdTest, IdIsTheCommitAndTwelveHexDigitsOfTheConfigurationDigest) {
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  // SHA-256 of kServerText begins with c71af1e1c964.
  EXPECT_EQ(toReleaseId(commit, serverConfig()), commit + "-c71af1e1c964");
  EXPECT_EQ(toReleaseId("c", serverConfig()), "c-c71af1e1c964");
  EXPECT_EQ(toReleaseId(commit, serverConfig()), toReleaseId(commit, serverConfig()));

  // Each entry alone must change the id, even a mere swap of the domains or a trailing space in
  // the script.
  const Json changes[] = {
      {{"buildTimeout", 121}},
      {{"domains", {"a.example.com", "b.example.com"}}},
      {{"port", 3000.25}},
      {{"useMiseFile", true}},
      {{"runScript", "node server.js "}},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.dump());
    const std::string id = toReleaseId(commit, serverConfig(change));
    EXPECT_NE(id, toReleaseId(commit, serverConfig()));
    // 13 is the hyphen and the 12 digits.
    EXPECT_EQ(id.size(), commit.size() + 13);
    EXPECT_EQ(id.substr(commit.size() + 1).find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

}  // namespace
}  // namespace cairnfield::releases
