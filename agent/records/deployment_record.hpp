#pragma once
// What the agent has put live for a project: the commit and configuration of the release, the
// release directory and the application process. The records of all projects are kept in
// deployments.json, keyed by project id, and let a restarted daemon find its applications again.

#include "agent/base/json.hpp"
#include "agent/records/instant.hpp"
#include "agent/records/nullable.hpp"
#include "agent/records/process_handle.hpp"
#include "agent/records/project_config.hpp"
#include "agent/records/validation.hpp"

#include <optional>
#include <string>
#include <vector>

namespace cairnfield::records {

// The process tree of a replaced application that finishes its requests after the termination
// request: its processes as they were then, and the instant by which whatever of them remains
// is killed. Kept in the record so that an agent started meanwhile still ends it in time.
struct DrainingTree {
  // The tree's processes at the termination request; not empty.
  std::vector<ProcessHandle> processes;
  // When the drain ends.
  Instant until;

  // Checks `value` as a draining tree at the checker's current path.
  static DrainingTree check(Checker& checker, const Json& value);
  // `processes`, then `until`.
  Json toJson() const;

  friend bool operator==(const DrainingTree&, const DrainingTree&) = default;
};

struct DeploymentRecord {
  // The commit the release was built from; not empty.
  std::string commitSha;
  // The configuration the release was built and started with.
  ProjectConfig config;
  // The application process of a server project; none for a static site and after a daemon
  // start found the process gone. Always written, as null when there is none.
  std::optional<ProcessHandle> process;
  // The absolute path of the release directory; not empty.
  std::string releaseDir;
  // The previous application's tree while it drains; absent otherwise (and in files written
  // before drains were kept).
  std::optional<DrainingTree> draining;

  // Checks `value` as a deployment record at the checker's current path.
  static DeploymentRecord check(Checker& checker, const Json& value);
  // The validated record; throws ValidationError.
  static DeploymentRecord validate(const Json& value) { return validateRecord<DeploymentRecord>(value); }
  // `commitSha`, `config`, `process` (null or `pid`, `startedAt`), `releaseDir`, and
  // `draining` when there is one.
  Json toJson() const;

  friend bool operator==(const DeploymentRecord&, const DeploymentRecord&) = default;
};

// The records by project id, in the order in which the ids were first written.
using DeploymentMap = TextMap<DeploymentRecord>;

// The content of deployments.json: one object mapping version-4 UUIDs to records. One broken
// record or key makes the whole value invalid.
struct DeploymentsFile {
  DeploymentsFile() = default;
  DeploymentsFile(const DeploymentsFile&) = default;
  DeploymentsFile(DeploymentsFile&&) = default;
  // The map's entries hold constant keys, which cannot be assigned one by one: assignment swaps
  // in a copy.
  DeploymentsFile& operator=(DeploymentsFile other) noexcept {
    records.swap(other.records);
    return *this;
  }

  DeploymentMap records;

  // Checks `value` as the records file at the checker's current path.
  static DeploymentsFile check(Checker& checker, const Json& value);
  // The validated file; throws ValidationError.
  static DeploymentsFile validate(const Json& value) { return validateRecord<DeploymentsFile>(value); }
  // The records as one object, in their order.
  Json toJson() const;

  friend bool operator==(const DeploymentsFile&, const DeploymentsFile&) = default;
};

}  // namespace cairnfield::records
