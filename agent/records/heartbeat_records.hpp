#pragma once
// The heartbeat's records: the request body, the service's reply with the assigned projects,
// and the assignments as the agent stores them (the reply without `agentId`).

#include "agent/base/json.hpp"
#include "agent/records/project.hpp"
#include "agent/records/validation.hpp"

#include <optional>
#include <string>
#include <vector>

namespace cairnfield::records {

// Body of the heartbeat call; every field may be left out.
struct HeartbeatRequest {
  std::optional<std::string> arch;
  std::optional<std::string> ip;
  std::optional<std::string> os;
  std::optional<std::string> version;

  // Checks `value` as a heartbeat request at the checker's current path.
  static HeartbeatRequest check(Checker& checker, const Json& value);
  // The validated request; throws ValidationError.
  static HeartbeatRequest validate(const Json& value) { return validateRecord<HeartbeatRequest>(value); }
  // The present fields in order.
  Json toJson() const;

  friend bool operator==(const HeartbeatRequest&, const HeartbeatRequest&) = default;
};

// The service's reply to a heartbeat: this machine's id and the projects assigned to it.
struct HeartbeatReply {
  std::string agentId;
  std::vector<Project> projects;

  // Checks `value` as a heartbeat reply at the checker's current path.
  static HeartbeatReply check(Checker& checker, const Json& value);
  // The validated reply; throws ValidationError.
  static HeartbeatReply validate(const Json& value) { return validateRecord<HeartbeatReply>(value); }
  // `agentId`, then `projects`.
  Json toJson() const;

  friend bool operator==(const HeartbeatReply&, const HeartbeatReply&) = default;
};

// The projects assigned to this machine, in the order the service sent them; validated as
// the heartbeat reply restricted to `projects`. The default is the empty list.
struct AssignmentsRecord {
  std::vector<Project> projects;

  // Checks `value` as an assignments record at the checker's current path.
  static AssignmentsRecord check(Checker& checker, const Json& value);
  // The validated record; throws ValidationError.
  static AssignmentsRecord validate(const Json& value) { return validateRecord<AssignmentsRecord>(value); }
  // An object with the single member `projects`.
  Json toJson() const;

  friend bool operator==(const AssignmentsRecord&, const AssignmentsRecord&) = default;
};

}  // namespace cairnfield::records
