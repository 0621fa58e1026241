#pragma once
// A project assigned to this machine, as the heartbeat delivers it.

#include "agent/base/json.hpp"
#include "agent/records/enumerations.hpp"
#include "agent/records/instant.hpp"
#include "agent/records/project_config.hpp"
#include "agent/records/validation.hpp"

#include <string>

namespace cairnfield::records {

struct Project {
  std::string connectionId;
  Instant createdOn{};
  std::string externalRepoId;
  std::string id;
  std::string name;
  std::string orgId;
  std::string owner;
  GitProvider provider = GitProvider::github;
  std::string repoName;
  Instant updatedOn{};
  ProjectConfig config;

  // Checks `value` as a project at the checker's current path.
  static Project check(Checker& checker, const Json& value);
  // The validated project; throws ValidationError.
  static Project validate(const Json& value) { return validateRecord<Project>(value); }
  // The fields in order, points in time as ISO-8601 UTC text.
  Json toJson() const;

  friend bool operator==(const Project&, const Project&) = default;
};

}  // namespace cairnfield::records
