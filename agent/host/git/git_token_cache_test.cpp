/*
 * Checks the renewal margin at its edges and the cache's behaviour per connection. Times are
 * offsets from one fixed instant passed in as the current time, so the results do not depend on
 * the clock.
 */
#include "agent/host/git/git_token_cache.hpp"

#include <gtest/gtest.h>

namespace cairnfield::git {
namespace {

using std::chrono::milliseconds;

const records::Instant kNow{milliseconds(1'800'000'000'000)};

// Without a validity the expiry stays unset, as for a date that could not be read.
CachedGitToken tokenExpiringIn(std::optional<milliseconds> validity, std::string token = "t") {
  CachedGitToken cached{"http://127.0.0.1/git", std::nullopt, std::move(token)};
  if (validity) cached.expiresAt = kNow + *validity;
  return cached;
}

TEST(GitTokenCacheTest, ReusesTokensWithMoreThanAMinuteLeft) {
  EXPECT_TRUE(isReusable(tokenExpiringIn(milliseconds(61000)), kNow));
  EXPECT_TRUE(isReusable(tokenExpiringIn(milliseconds(60001)), kNow));
  EXPECT_FALSE(isReusable(tokenExpiringIn(milliseconds(60000)), kNow));
  EXPECT_FALSE(isReusable(tokenExpiringIn(milliseconds(-1000)), kNow));
  // An expiry that could not be read never counts as valid.
  EXPECT_FALSE(isReusable(tokenExpiringIn(std::nullopt), kNow));
}

TEST(GitTokenCacheTest, EntriesAreKeptPerConnectionAndReplaced) {
  GitTokenCache cache;
  EXPECT_EQ(cache.find("c1", kNow), std::nullopt);
  cache.store("c1", tokenExpiringIn(milliseconds(3600000), "first"));
  cache.store("c2", tokenExpiringIn(milliseconds(30000), "short"));
  EXPECT_EQ(cache.find("c1", kNow)->token, "first");
  // 3600000 - 3540000 leaves 60000 ms, exactly the margin, so the entry is no longer handed out.
  EXPECT_EQ(cache.find("c1", kNow + milliseconds(3540000)), std::nullopt);
  // This token was stored with 30000 ms left, below the margin from the start.
  EXPECT_EQ(cache.find("c2", kNow), std::nullopt);
  cache.store("c1", tokenExpiringIn(milliseconds(7200000), "second"));
  EXPECT_EQ(cache.find("c1", kNow)->token, "second");
}

}  // namespace
}  // namespace cairnfield::git
