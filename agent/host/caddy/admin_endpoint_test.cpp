/*
 * Checks how a Caddy server's admin endpoint is named and reached. One test turns install
 * directories into Unix socket addresses and tells those from TCP ones; the other turns Caddy
 * network addresses into HTTP requests and compares URL, socket and Host header with a table.
 */
#include "agent/host/caddy/admin_endpoint.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace cairnfield::caddy {
namespace {

TEST(CaddyAdminEndpointTest, EachInstallDirectoryHasAnAbstractSocketOfItsOwn) {
  // Agents of every later version must find the Caddy that an earlier one started: the name is
  // pinned.
  EXPECT_EQ(adminAddressFor("/home/ann/.config/cairnfield/caddy"), "unix/@cairnfield-caddy-admin-95100bf4d1c46888");
  // The two paths differ in the user's directory alone. Abstract socket names are not kept apart
  // by user or file permissions, so the name itself has to differ.
  EXPECT_NE(adminAddressFor("/home/bob/.config/cairnfield/caddy"),
            adminAddressFor("/home/ann/.config/cairnfield/caddy"));
  EXPECT_TRUE(isUnixAddress(adminAddressFor("/srv/a")));
  EXPECT_FALSE(isUnixAddress("127.0.0.1:2019"));
  EXPECT_FALSE(isUnixAddress(std::string(kDefaultAdminAddress)));
}

TEST(CaddyAdminEndpointTest, RequestsGoWhereCaddyListensWithAHostItAccepts) {
  struct Case {
    std::string address;
    std::string url;
    std::optional<std::string> socket;
    std::optional<std::string> host;
  };
  // The network word is matched in either case and left out of the URL. An empty host becomes the
  // loopback address, the IPv6 one for tcp6. A Unix socket travels beside a URL that says
  // localhost, and a mode suffix such as "|0200" is cut from its path.
  const Case cases[] = {
      {"localhost:2019", "http://localhost:2019/config/", std::nullopt, std::nullopt},
      {"tcp/127.0.0.1:2019", "http://127.0.0.1:2019/config/", std::nullopt, std::nullopt},
      {"TCP/[::1]:2020", "http://[::1]:2020/config/", std::nullopt, std::nullopt},
      {":2019", "http://127.0.0.1:2019/config/", std::nullopt, std::nullopt},
      {"tcp6/:2019", "http://[::1]:2019/config/", std::nullopt, std::nullopt},
      {"unix/@cairnfield-caddy-admin-0123", "http://localhost/config/", "@cairnfield-caddy-admin-0123", ""},
      {"unix//run/caddy admin.sock", "http://localhost/config/", "/run/caddy admin.sock", ""},
      {"unix//run/caddy.sock|0200", "http://localhost/config/", "/run/caddy.sock", ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.address);
    const http::Request request = adminRequest(test.address, "/config/");
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.url, test.url);
    EXPECT_EQ(request.unixSocket, test.socket);
    if (test.host) {
      EXPECT_EQ(request.headers, (http::HeaderList{{"Host", *test.host}}));
    } else {
      EXPECT_TRUE(request.headers.empty()) << "the client's own Host header is host:port";
    }
  }
  EXPECT_THROW(adminRequest("udp/127.0.0.1:2019", "/config/"), std::invalid_argument);
  EXPECT_THROW(adminRequest("fd/3", "/config/"), std::invalid_argument);
}

}  // namespace
}  // namespace cairnfield::caddy
