#include "agent/state/credentials.hpp"

#include "agent/base/files.hpp"
#include "agent/base/json.hpp"

namespace cairnfield {

namespace {

constexpr auto kOwnerOnly = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

template <class Record>
std::optional<Record> load(const std::filesystem::path& path) {
  if (!files::fileExists(path)) return std::nullopt;
  return Record::validate(parseJsonOrThrow(files::readText(path)));
}

// The record is checked by its own rules before anything touches the disk, then replaced
// atomically: a crash in the middle never leaves a half-written credential file.
template <class Record>
void save(const std::filesystem::path& path, const Record& record) {
  files::ensureFile(path);
  const Record valid = Record::validate(record.toJson());
  files::atomic::write(path, toFileText(valid.toJson()), kOwnerOnly);
}

}  // namespace

std::optional<records::SessionCredentials> loadCredentials(const StatePaths& paths) {
  return load<records::SessionCredentials>(paths.credentialsFile());
}

void saveCredentials(const StatePaths& paths, const records::SessionCredentials& credentials) {
  save(paths.credentialsFile(), credentials);
}

std::optional<records::AgentIdentity> loadAgentIdentity(const StatePaths& paths) {
  return load<records::AgentIdentity>(paths.agentFile());
}

void saveAgentIdentity(const StatePaths& paths, const records::AgentIdentity& identity) {
  save(paths.agentFile(), identity);
}

}  // namespace cairnfield
