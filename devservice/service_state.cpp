/*
 * Holds the machines, sessions and Git tokens in memory and writes them to one JSON file. Each
 * issuing method makes a random secret, returns it once to the caller and keeps only its digest;
 * lookups digest the presented token and search for that. Changes set `dirty_` and reach the disk
 * only when `save` runs, which also drops what has expired. The constructor reads the format that
 * `toJson` writes, so the two have to change together.
 */
#include "devservice/service_state.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "agent/base/describe_error.hpp"
#include "agent/base/files.hpp"
#include "agent/base/text.hpp"

namespace cairnfield::devservice {

namespace {

using records::Instant;

Instant now() { return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()); }

// RAND_bytes reports success as 1. Anything else throws, because the buffer starts as zeros and
// would otherwise pass for a secret.
std::vector<unsigned char> randomBytes(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) throw std::runtime_error("no random bytes");
  return bytes;
}

Instant instantOf(const Json& value) {
  if (!value.is_string()) throw std::runtime_error("a point in time is not text");
  const auto instant = records::parseInstant(value.get<std::string>());
  if (!instant) throw std::runtime_error("bad point in time " + value.get<std::string>());
  return *instant;
}

std::string textOf(const Json& object, const char* name) {
  const auto member = object.find(name);
  if (member == object.end() || !member->is_string()) throw std::runtime_error(std::string("missing text ") + name);
  return member->get<std::string>();
}

}  // namespace

// 32 bytes become 64 hex digits, so a token with the prefix "cfs" is 68 characters long.
std::string freshSecret(std::string_view prefix) { return std::string(prefix) + "_" + lowerHex(randomBytes(32)); }

std::string freshUuid() {
  auto bytes = randomBytes(16);
  // Sets the version and variant bits of a version-4 UUID and leaves the rest random: a byte 6 of
  // 0xa7 becomes 0x47, and a byte 8 of 0xff becomes 0xbf.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  const std::string hex = lowerHex(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Unsalted on purpose of lookup: the same token must give the same digest each time, as the digest
// is the key in the maps and in the file.
std::string tokenDigest(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return lowerHex(digest);
}

// Without a file the state starts empty. Entries that have already expired are loaded as well;
// lookups ignore them until `save` removes them.
ServiceState::ServiceState(std::filesystem::path file) : file_(std::move(file)) {
  if (!files::fileExists(file_)) return;
  try {
    const Json stored = parseJsonOrThrow(files::readText(file_));
    for (const Json& agent : stored.at("agents")) {
      AgentEntry entry;
      entry.id = textOf(agent, "id");
      entry.name = textOf(agent, "name");
      entry.userId = textOf(agent, "userId");
      entry.os = textOf(agent, "os");
      entry.arch = textOf(agent, "arch");
      // The only optional member; `toJson` leaves it out when the version is unknown.
      if (agent.contains("version")) entry.version = textOf(agent, "version");
      entry.lastIp = textOf(agent, "lastIp");
      entry.createdOn = instantOf(agent.at("createdOn"));
      entry.lastSeenAt = instantOf(agent.at("lastSeenAt"));
      entry.tokenDigest = textOf(agent, "tokenDigest");
      agents_.push_back(std::move(entry));
    }
    for (const auto& [digest, session] : stored.at("sessions").items()) {
      sessions_[digest] = SessionEntry{textOf(session, "userId"), instantOf(session.at("expiresAt"))};
    }
    for (const auto& [digest, token] : stored.at("gitTokens").items()) {
      gitTokens_[digest] =
          GitTokenEntry{textOf(token, "agentId"), textOf(token, "projectId"), instantOf(token.at("expiresAt"))};
    }
  } catch (const std::exception&) {
    // The original error stays nested as the detail. As the constructor fails, no object exists
    // whose `save` could overwrite the unreadable file.
    std::throw_with_nested(std::runtime_error("the state file " + file_.string() +
                                              " does not hold the service's state; move it away to start afresh"));
  }
}

// The plain token exists only in the returned string; if the caller loses it, the session cannot
// be reached again.
std::string ServiceState::createSession(const std::string& userId, std::chrono::seconds lifetime) {
  std::string token = freshSecret("cfs");
  sessions_[tokenDigest(token)] = SessionEntry{userId, now() + lifetime};
  dirty_ = true;
  return token;
}

std::optional<SessionEntry> ServiceState::session(std::string_view token) const {
  const auto entry = sessions_.find(tokenDigest(token));
  // The expiry instant itself no longer counts as valid, so a lifetime of zero gives a session
  // that is expired at once. The stale entry stays in the map, since this method is const.
  if (entry == sessions_.end() || entry->second.expiresAt <= now()) return std::nullopt;
  return entry->second;
}

std::pair<AgentEntry, std::string> ServiceState::registerAgent(const std::string& userId,
                                                               const records::RegisterRequest& request,
                                                               const std::string& remoteAddress) {
  std::string token = freshSecret("cfa");
  // A machine is recognised by user and name together. Registering again keeps its id and creation
  // time and refreshes the rest, while the same name under another user makes a separate entry.
  auto existing = std::find_if(agents_.begin(), agents_.end(), [&](const AgentEntry& agent) {
    return agent.userId == userId && agent.name == request.name;
  });
  if (existing == agents_.end()) {
    AgentEntry entry;
    entry.id = freshUuid();
    entry.createdOn = now();
    agents_.push_back(std::move(entry));
    // Taken anew because push_back may move the vector's storage and leave the old iterator
    // invalid.
    existing = agents_.end() - 1;
  }
  AgentEntry& agent = *existing;
  agent.name = request.name;
  agent.userId = userId;
  agent.os = request.os;
  agent.arch = request.arch;
  agent.version = request.version;
  agent.lastIp = remoteAddress;
  agent.lastSeenAt = now();
  // Replacing the digest ends the previous token of this machine: `agentByToken` finds nothing for
  // it from here on.
  agent.tokenDigest = tokenDigest(token);
  dirty_ = true;
  return {agent, std::move(token)};
}

// The pointer leads into `agents_` and may dangle once `registerAgent` adds a machine.
const AgentEntry* ServiceState::agentByToken(std::string_view token) const {
  const std::string digest = tokenDigest(token);
  const auto agent = std::find_if(agents_.begin(), agents_.end(),
                                  [&](const AgentEntry& entry) { return entry.tokenDigest == digest; });
  return agent == agents_.end() ? nullptr : &*agent;
}

// An unknown id changes nothing and leaves `dirty_` as it was. System, architecture and version
// are overwritten only when the heartbeat carries them, so a sparse one keeps the known values.
void ServiceState::recordHeartbeat(const std::string& agentId, const records::HeartbeatRequest& request,
                                   const std::string& remoteAddress) {
  for (auto& agent : agents_) {
    if (agent.id != agentId) continue;
    agent.lastSeenAt = now();
    // The address the machine reports about itself wins over the one the connection came from.
    agent.lastIp = request.ip.value_or(remoteAddress);
    if (request.os) agent.os = *request.os;
    if (request.arch) agent.arch = *request.arch;
    if (request.version) agent.version = *request.version;
    dirty_ = true;
  }
}

std::pair<std::string, Instant> ServiceState::issueGitToken(const std::string& agentId, const std::string& projectId,
                                                            std::chrono::seconds lifetime) {
  std::string token = freshSecret("cfg");
  // Computed once, so that the time told to the caller and the time checked later are the same.
  const Instant expiresAt = now() + lifetime;
  gitTokens_[tokenDigest(token)] = GitTokenEntry{agentId, projectId, expiresAt};
  dirty_ = true;
  return {std::move(token), expiresAt};
}

// Tells only that the token is known and unexpired; comparing the machine and project in the entry
// with the request is up to the caller.
std::optional<GitTokenEntry> ServiceState::gitToken(std::string_view token) const {
  const auto entry = gitTokens_.find(tokenDigest(token));
  if (entry == gitTokens_.end() || entry->second.expiresAt <= now()) return std::nullopt;
  return entry->second;
}

Json ServiceState::toJson() const {
  Json agents = Json::array();
  for (const auto& agent : agents_) {
    Json entry = {
        {"id", agent.id}, {"name", agent.name}, {"userId", agent.userId}, {"os", agent.os}, {"arch", agent.arch}};
    if (agent.version) entry["version"] = *agent.version;
    entry["lastIp"] = agent.lastIp;
    entry["createdOn"] = records::formatInstant(agent.createdOn);
    entry["lastSeenAt"] = records::formatInstant(agent.lastSeenAt);
    entry["tokenDigest"] = agent.tokenDigest;
    agents.push_back(std::move(entry));
  }
  // Created as an object so that an empty map is written as {} and not as null.
  Json sessions = Json::object();
  for (const auto& [digest, session] : sessions_) {
    sessions[digest] = {{"userId", session.userId}, {"expiresAt", records::formatInstant(session.expiresAt)}};
  }
  Json gitTokens = Json::object();
  for (const auto& [digest, token] : gitTokens_) {
    gitTokens[digest] = {{"agentId", token.agentId},
                         {"projectId", token.projectId},
                         {"expiresAt", records::formatInstant(token.expiresAt)}};
  }
  return Json{{"agents", agents}, {"sessions", sessions}, {"gitTokens", gitTokens}};
}

void ServiceState::save() {
  // One moment serves both sweeps, so the two maps are cut at the same instant.
  const Instant moment = now();
  std::erase_if(sessions_, [&](const auto& entry) { return entry.second.expiresAt <= moment; });
  std::erase_if(gitTokens_, [&](const auto& entry) { return entry.second.expiresAt <= moment; });
  files::ensureFile(file_);
  // The file is readable and writable by its owner only, as it holds token digests and user ids.
  files::atomic::write(file_, toFileText(toJson()) + "\n",
                       std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Reached only when the write did not throw, so after a failure the state still counts as
  // unsaved.
  dirty_ = false;
}

}  // namespace cairnfield::devservice
