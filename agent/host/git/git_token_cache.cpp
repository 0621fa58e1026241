/*
 * Keeps one token per connection id and checks its remaining validity on lookup.
 */
#include "agent/host/git/git_token_cache.hpp"

namespace cairnfield::git {

bool isReusable(const CachedGitToken& token, records::Instant now) {
  // The comparison is strict: a token with exactly 60000 ms left is refused.
  return token.expiresAt && *token.expiresAt - now > kTokenRenewalMargin;
}

std::optional<CachedGitToken> GitTokenCache::find(const std::string& connectionId, records::Instant now) const {
  const auto entry = entries_.find(connectionId);
  // A stale entry stays in the map until store replaces it.
  if (entry == entries_.end() || !isReusable(entry->second, now)) return std::nullopt;
  return entry->second;
}

void GitTokenCache::store(const std::string& connectionId, CachedGitToken token) {
  entries_.insert_or_assign(connectionId, std::move(token));
}

}  // namespace cairnfield::git
