#pragma once
// The short-lived Git tokens of the agent's connections, kept in memory for as long as the
// agent runs and reused while more than a minute of their validity remains.

#include "agent/records/instant.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace cairnfield::git {

// A cached token is reused only while more than this much of its validity remains.
inline constexpr std::chrono::milliseconds kTokenRenewalMargin{60000};

// The credential of one Git connection.
struct CachedGitToken {
  // The base address of the code host's Git service.
  std::string baseUrl;
  // When the token expires; nothing when the service's date could not be read.
  std::optional<records::Instant> expiresAt;
  // The secret.
  std::string token;
};

// True when the token expires more than kTokenRenewalMargin after `now`.
bool isReusable(const CachedGitToken& token, records::Instant now);

// Tokens by connection id; projects of one connection share an entry.
class GitTokenCache {
 public:
  // The entry of the connection while it is reusable at `now`.
  std::optional<CachedGitToken> find(const std::string& connectionId, records::Instant now) const;
  // Stores the token under the connection, replacing an older entry.
  void store(const std::string& connectionId, CachedGitToken token);

 private:
  std::map<std::string, CachedGitToken> entries_;
};

}  // namespace cairnfield::git
