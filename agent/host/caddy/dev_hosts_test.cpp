/*
 * Checks how domains turn into development names, first through the plain function and then
 * through the bookkeeping of DevHostMap. Each map test builds its own map, but the calls inside a
 * test build on one another, since an `assign` sees the names that earlier calls left held.
 */
#include "agent/host/caddy/dev_hosts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cairnfield::caddy {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(DevHostNameTest, MapsDomainsToLocalhostNames) {
  struct Case {
    std::string domain;
    std::string name;
  };
  const Case cases[] = {
      {"Shop.Example.COM", "shop-example-com.localhost"},
      {"*.example.com", "example-com.localhost"},
      {"*.*.example.com", "example-com.localhost"},
      {"***", "site.localhost"},
      {"--a__b..c--", "a-b-c.localhost"},
      {"b\xC3\xBC"
       "cher.de",
       "b-cher-de.localhost"},
      {"api.example.com:8443/v1", "api-example-com-8443-v1.localhost"},
      {"", "site.localhost"},
      // A DNS label holds at most 63 characters: longer names are cut, with no "-" left at the cut.
      {std::string(70, 'a') + ".example", std::string(63, 'a') + ".localhost"},
      {std::string(62, 'a') + ".example", std::string(62, 'a') + ".localhost"},
  };
  // The domain is streamed so that a failing row can be told from the others.
  for (const Case& c : cases) EXPECT_EQ(devHostName(c.domain), c.name) << c.domain;
}

TEST(DevHostMapTest, ProjectsSharingADomainGetNumberedNames) {
  DevHostMap map;
  EXPECT_THAT(map.assign("p1", {"example.com"}), ElementsAre(DevHost{"example.com", "example-com.localhost"}));
  EXPECT_THAT(map.assign("p2", {"example.com"}), ElementsAre(DevHost{"example.com", "example-com-2.localhost"}));
  // The capital letter is gone before names are compared, so this meets both held names and moves
  // on to "-3"; the reported domain keeps its spelling.
  EXPECT_THAT(map.assign("p3", {"Example.com"}), ElementsAre(DevHost{"Example.com", "example-com-3.localhost"}));

  // Reconfiguring a project keeps its name; released names are free for others.
  EXPECT_THAT(map.assign("p1", {"example.com", "www.example.com"}),
              ElementsAre(DevHost{"example.com", "example-com.localhost"},
                          DevHost{"www.example.com", "www-example-com.localhost"}));
  EXPECT_THAT(map.namesOf("p1"), ElementsAre("example-com.localhost", "www-example-com.localhost"));
  map.release("p2");
  EXPECT_THAT(map.namesOf("p2"), IsEmpty());
  // With p1 on the plain name and p3 on "-3", the gap that p2 left is filled before any higher
  // number is tried.
  EXPECT_THAT(map.assign("p4", {"example.com"}), ElementsAre(DevHost{"example.com", "example-com-2.localhost"}));
}

TEST(DevHostMapTest, NumberedNamesOfLongDomainsStayWithinOneLabel) {
  const std::string domain = std::string(63, 'a') + ".example";
  DevHostMap map;
  EXPECT_THAT(map.assign("p1", {domain}), ElementsAre(DevHost{domain, std::string(63, 'a') + ".localhost"}));
  // "-2" needs two of the 63 characters, so 61 letters remain.
  EXPECT_THAT(map.assign("p2", {domain}), ElementsAre(DevHost{domain, std::string(61, 'a') + "-2.localhost"}));
}

TEST(DevHostMapTest, DomainsOfOneProjectWithTheSameNameShareIt) {
  DevHostMap map;
  EXPECT_THAT(map.assign("p1", {"shop.example.com", "shop-example.com", "*.shop.example.com"}),
              ElementsAre(DevHost{"shop.example.com", "shop-example-com.localhost"}));
  EXPECT_THAT(map.namesOf("p1"), ElementsAre("shop-example-com.localhost"));
  // An empty list still releases what the project held, which is what frees the plain name for p2
  // below.
  EXPECT_THAT(map.assign("p1", {}), IsEmpty());
  EXPECT_THAT(map.namesOf("p1"), IsEmpty());
  EXPECT_THAT(map.assign("p2", {"shop.example.com"}),
              ElementsAre(DevHost{"shop.example.com", "shop-example-com.localhost"}));
}

}  // namespace
}  // namespace cairnfield::caddy
