#pragma once
// The two small credential files of the state directory: the signed-in user's session
// (credentials.json) and this machine's registration (agent.json). Both are readable and
// writable by their owner only.

#include <optional>

#include "agent/records/credentials_records.hpp"
#include "agent/state/state_paths.hpp"

namespace cairnfield {

// The stored session, or nothing when credentials.json is no regular file. A file that is not
// JSON or breaks the record's rules raises that error; the file stays untouched.
std::optional<records::SessionCredentials> loadCredentials(const StatePaths& paths);

// Validates `credentials` (raising the validation error without writing anything) and writes
// them to credentials.json with mode 0600, creating the state directory chain.
void saveCredentials(const StatePaths& paths, const records::SessionCredentials& credentials);

// The same as loadCredentials, for agent.json.
std::optional<records::AgentIdentity> loadAgentIdentity(const StatePaths& paths);

// The same as saveCredentials, for agent.json.
void saveAgentIdentity(const StatePaths& paths, const records::AgentIdentity& identity);

}  // namespace cairnfield
