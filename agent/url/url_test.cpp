#include "agent/url/url.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "agent/url/host_idna.hpp"

namespace cairnfield::url {
namespace {

struct Resolution {
  const char* input;
  const char* base;
  const char* href;
};

TEST(UrlTest, ResolvesRoutesAgainstAServiceBase) {
  const Resolution cases[] = {
      // A route path keeps only scheme, host and port of the base.
      {"/api/cli/heartbeat", "https://svc.example:8443/app/v1/?token=1#top",
       "https://svc.example:8443/api/cli/heartbeat"},
      {"/api/cli/heartbeat", "http://127.0.0.1:41234", "http://127.0.0.1:41234/api/cli/heartbeat"},
      {"/api/cli/register?name=a b", "https://svc.example/", "https://svc.example/api/cli/register?name=a%20b"},
      // Relative to the directory of the base path.
      {"device/code", "https://svc.example/api/cli/heartbeat", "https://svc.example/api/cli/device/code"},
      {"../x", "https://svc.example/a/b/c", "https://svc.example/a/x"},
      // An absolute URL ignores the base.
      {"https://other.example/p", "https://svc.example/api", "https://other.example/p"},
  };
  for (const auto& c : cases) {
    const auto url = parse(c.input, std::string_view(c.base));
    ASSERT_TRUE(url) << c.input << " against " << c.base;
    EXPECT_EQ(url->href(), c.href) << c.input << " against " << c.base;
  }
}

TEST(UrlTest, SetsCredentialsOfAGitRemote) {
  auto url = parse("https://git.example/org/repo.git");
  ASSERT_TRUE(url);
  url->setUsername("x-access-token");
  url->setPassword("p@ss:w/rd ü");
  EXPECT_EQ(url->href(), "https://x-access-token:p%40ss%3Aw%2Frd%20%C3%BC@git.example/org/repo.git");

  url->setUsername("user@name");
  EXPECT_EQ(url->username(), "user%40name");
  url->setPassword("");
  EXPECT_EQ(url->href(), "https://user%40name@git.example/org/repo.git");

  // The credentials survive a round trip through the serialised form.
  const auto reparsed = parse(url->href());
  ASSERT_TRUE(reparsed);
  EXPECT_EQ(*reparsed, *url);
}

TEST(UrlTest, IgnoresCredentialsWhereAUrlCannotCarryThem) {
  for (const char* text : {"file:///srv/repo.git", "mailto:someone@example.com", "sc:///path"}) {
    auto url = parse(text);
    ASSERT_TRUE(url) << text;
    url->setUsername("user");
    url->setPassword("secret");
    EXPECT_EQ(url->href(), text);
  }
}

struct HostCase {
  const char* domain;
  const char* hostname;  // nullptr: "http://" + domain must fail to parse
  const char* port = "";
};

TEST(UrlTest, ChecksHostnamesOfDomainLists) {
  const HostCase cases[] = {
      {"example.com", "example.com"},
      {"Example.COM.", "example.com."},
      {"example.com:8080", "example.com", "8080"},
      {"example.com:80", "example.com"},
      {"bücher.example", "xn--bcher-kva.example"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      // Rules of IDNA2008 that URL hosts do not apply: hyphens anywhere and long labels.
      {"-bücher-.example", "xn---bcher--o2a.example"},
      {"ab--ü.example", "xn--ab---3ra.example"},
      {"üüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüü.example",
       "xn--tdaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example"},
      {"[::1]:3000", "[::1]", "3000"},
      {"10.0.0.1", "10.0.0.1"},
      {"", nullptr},
      {" ", nullptr},
      {"exa mple.com", nullptr},
      {"example.com/path", "example.com"},  // the path is not part of the host
      {"exa<mple.com", nullptr},
      {"exa%20mple.com", nullptr},
      {"example.com:port", nullptr},
      {"example.com:65536", nullptr},
      {"a\u200db.example", nullptr},  // a joiner outside the context it needs
      {"xn--a.example", nullptr},     // not Punycode
      {"bücher.1", nullptr},          // ends in a number that is no IPv4 address
  };
  for (const auto& c : cases) {
    const auto url = parse(std::string("http://") + c.domain);
    if (!c.hostname) {
      EXPECT_FALSE(url) << c.domain << " parsed as " << url->href();
      continue;
    }
    ASSERT_TRUE(url) << c.domain;
    EXPECT_EQ(url->hostname(), c.hostname) << c.domain;
    EXPECT_EQ(url->port(), c.port) << c.domain;
  }
}

TEST(UrlTest, PercentEncodesAndDecodes) {
  EXPECT_EQ(percentEncode("a b/ü", EncodeSet::component), "a%20b%2F%C3%BC");
  EXPECT_EQ(percentEncode("a b/ü?#&", EncodeSet::path), "a%20b/%C3%BC%3F%23&");
  EXPECT_EQ(percentDecode("a%20b%2F%C3%BC%zz%4"), "a b/\xC3\xBC%zz%4");
}

TEST(UrlTest, PunycodeRoundTrips) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> pick(0, 5);
  const char32_t alphabet[] = {U'a', U'-', U'\u00fc', U'\u4f8b', U'\U0001F4A9', U'0'};
  for (int round = 0; round < 200; ++round) {
    std::u32string label(static_cast<std::size_t>(round % 40), U'a');
    for (auto& c : label) c = alphabet[pick(random)];
    const auto encoded = punycodeEncode(label);
    ASSERT_TRUE(encoded);
    const auto decoded = punycodeDecode(*encoded);
    ASSERT_TRUE(decoded) << *encoded;
    EXPECT_EQ(*decoded, label) << *encoded;
  }
}

TEST(UrlTest, InvalidUtf8IsReadAsReplacementCharacters) {
  const auto url = parse("http://example.com/a\xff\xc3?q\xe2\x82#f\xed\xa0\x80");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "http://example.com/a%EF%BF%BD%EF%BF%BD?q%EF%BF%BD#f%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  EXPECT_FALSE(parse("http://exa\xffmple.com/"));
}

// Random input never crashes the parser, and whatever parses serialises to a URL that parses
// back to itself.
TEST(UrlTest, SurvivesGarbageAndReparsesItsOwnOutput) {
  const auto base = parse("https://user:pw@svc.example:8443/a/b?q#f");
  ASSERT_TRUE(base);
  std::mt19937 random(42);
  const std::string urlish = "htps:/\\?#@[]:.%2eEfx-01 \t\xc3\xbc\xff";
  std::uniform_int_distribution<int> length(0, 40);
  std::uniform_int_distribution<int> anyByte(0, 255);
  std::uniform_int_distribution<std::size_t> urlishByte(0, urlish.size() - 1);
  for (int round = 0; round < 20000; ++round) {
    std::string input;
    const bool bytes = round % 2 == 0;
    for (int i = length(random); i > 0; --i) {
      input.push_back(bytes ? static_cast<char>(anyByte(random)) : urlish[urlishByte(random)]);
    }
    if (round % 3 == 0) input = "http://" + input;
    for (const Url* against : {static_cast<const Url*>(nullptr), &*base}) {
      const auto url = parse(input, against);
      if (!url) continue;
      const auto reparsed = parse(url->href());
      ASSERT_TRUE(reparsed) << url->href();
      EXPECT_EQ(reparsed->href(), url->href());
    }
  }
}

}  // namespace
}  // namespace cairnfield::url
