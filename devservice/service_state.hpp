#pragma once
// What the development service remembers: registered machines, signed-in sessions and Git
// tokens, in one JSON file that is replaced atomically on every change, so that a restart keeps
// the machines registered. Tokens are kept only as their SHA-256 digests.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/json.hpp"
#include "agent/records/agent_records.hpp"
#include "agent/records/heartbeat_records.hpp"
#include "agent/records/instant.hpp"

namespace cairnfield::devservice {

// A registered machine.
struct AgentEntry {
  std::string id;
  std::string name;
  std::string userId;
  std::string os;
  std::string arch;
  std::optional<std::string> version;
  std::string lastIp;
  records::Instant createdOn{};
  records::Instant lastSeenAt{};
  std::string tokenDigest;
};

// A signed-in user's session.
struct SessionEntry {
  std::string userId;
  records::Instant expiresAt{};
};

// A Git token: read access to the repositories assigned to one machine; `projectId` is the
// project it was asked for.
struct GitTokenEntry {
  std::string agentId;
  std::string projectId;
  records::Instant expiresAt{};
};

// A fresh secret: `prefix`, "_" and 64 random hexadecimal digits.
std::string freshSecret(std::string_view prefix);
// A fresh version-4 UUID.
std::string freshUuid();
// The SHA-256 digest of `token` in lowercase hexadecimal.
std::string tokenDigest(std::string_view token);

class ServiceState {
 public:
  // The state kept in `file`; a missing file starts empty. A file that cannot be read or does
  // not hold the state is an error, so that nothing overwrites what it holds.
  explicit ServiceState(std::filesystem::path file);

  // --- sessions
  // Starts a session of `userId` that lasts `lifetime`; returns its access token.
  std::string createSession(const std::string& userId, std::chrono::seconds lifetime);
  // The live session of `token`.
  std::optional<SessionEntry> session(std::string_view token) const;

  // --- machines
  // Registers a machine for `userId`; a machine of the same user and name is registered anew
  // under its old id and its earlier token stops working. Returns the machine and its token.
  std::pair<AgentEntry, std::string> registerAgent(const std::string& userId, const records::RegisterRequest& request,
                                                   const std::string& remoteAddress);
  // The machine whose agent token is `token`.
  const AgentEntry* agentByToken(std::string_view token) const;
  // Notes a heartbeat of the machine `agentId`. Written with the next save.
  void recordHeartbeat(const std::string& agentId, const records::HeartbeatRequest& request,
                       const std::string& remoteAddress);
  // Every registered machine, oldest first.
  const std::vector<AgentEntry>& agents() const { return agents_; }

  // --- Git tokens
  // Issues a token for the machine's reading of one project's repository; returns the token and
  // its expiry.
  std::pair<std::string, records::Instant> issueGitToken(const std::string& agentId, const std::string& projectId,
                                                         std::chrono::seconds lifetime);
  // The live Git token `token`.
  std::optional<GitTokenEntry> gitToken(std::string_view token) const;

  // Whether something changed since the last save.
  bool dirty() const { return dirty_; }
  // Drops expired sessions and tokens and writes the state to its file (mode 0600), atomically.
  void save();

  // The state as the file holds it.
  Json toJson() const;

 private:
  std::filesystem::path file_;
  std::vector<AgentEntry> agents_;
  std::map<std::string, SessionEntry, std::less<>> sessions_;    // by token digest
  std::map<std::string, GitTokenEntry, std::less<>> gitTokens_;  // by token digest
  bool dirty_ = false;
};

}  // namespace cairnfield::devservice
