/*
 * Runs findChecksum on short lists and checks which digest, if any, it picks for one asset.
 */
#include "agent/host/installer/checksum_list.hpp"

#include <gtest/gtest.h>

namespace cairnfield::installer {
namespace {

TEST(FindChecksum, TakesTheFirstLineThatNamesTheAssetExactly) {
  const std::string asset = "caddy_2.11.9_linux_amd64.tar.gz";
  // The digests are mere markers, as their form is not checked. Where "ccc" and "ddd" both name
  // the asset, the earlier line wins. Near misses, such as an added ".sig", a leading "*" or other
  // letter case, must give nothing.
  const struct {
    std::string list;
    std::optional<std::string> digest;
  } cases[] = {
      {"aaa  caddy_2.11.9_linux_amd64.tar.gz\n", "aaa"},
      {"aaa  ./caddy_2.11.9_linux_amd64.tar.gz\n", "aaa"},
      {"  aaa \t caddy_2.11.9_linux_amd64.tar.gz  \r\nbbb  x\r\n", "aaa"},
      {"bbb  other.tar.gz\nccc  caddy_2.11.9_linux_amd64.tar.gz\nddd  caddy_2.11.9_linux_amd64.tar.gz", "ccc"},
      {"aaa  caddy_2.11.9_linux_amd64.tar.gz.sig\n", std::nullopt},
      {"aaa  .//caddy_2.11.9_linux_amd64.tar.gz\n", std::nullopt},
      {"aaa  ././caddy_2.11.9_linux_amd64.tar.gz\n", std::nullopt},
      {"aaa  *caddy_2.11.9_linux_amd64.tar.gz\n", std::nullopt},
      {"aaa  CADDY_2.11.9_linux_amd64.tar.gz\n", std::nullopt},
      {"caddy_2.11.9_linux_amd64.tar.gz\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(findChecksum(c.list, asset), c.digest) << c.list;
}

}  // namespace
}  // namespace cairnfield::installer
