#pragma once
// The service's records of a machine: the registration request and reply, the full record of
// a registered machine and its short summary.

#include "agent/base/json.hpp"
#include "agent/records/enumerations.hpp"
#include "agent/records/instant.hpp"
#include "agent/records/nullable.hpp"
#include "agent/records/validation.hpp"

#include <optional>
#include <string>
#include <vector>

namespace cairnfield::records {

// The service's record of a registered machine.
struct AgentRecord {
  Nullable<std::string> arch;
  Instant createdOn{};
  std::string id;
  Nullable<std::string> lastIp;
  Instant lastSeenAt{};
  std::string name;
  bool online = false;
  Nullable<std::string> os;
  std::vector<std::string> projectIds;
  AgentStatus status = AgentStatus::active;
  Nullable<std::string> version;

  // Checks `value` as an agent record at the checker's current path.
  static AgentRecord check(Checker& checker, const Json& value);
  // The validated record; throws ValidationError.
  static AgentRecord validate(const Json& value) { return validateRecord<AgentRecord>(value); }
  // The fields in order; missing nullable fields left out, null ones written as null.
  Json toJson() const;

  friend bool operator==(const AgentRecord&, const AgentRecord&) = default;
};

// Body of the registration call.
struct RegisterRequest {
  std::string arch;
  std::string name;
  std::string os;
  std::optional<std::string> version;

  // Checks `value` as a registration request at the checker's current path.
  static RegisterRequest check(Checker& checker, const Json& value);
  // The validated request; throws ValidationError.
  static RegisterRequest validate(const Json& value) { return validateRecord<RegisterRequest>(value); }
  // The fields in order; `version` only when present.
  Json toJson() const;

  friend bool operator==(const RegisterRequest&, const RegisterRequest&) = default;
};

// The service's reply to a registration: the new machine record and its token.
struct RegisterReply {
  AgentRecord agent;
  std::string token;

  // Checks `value` as a registration reply at the checker's current path.
  static RegisterReply check(Checker& checker, const Json& value);
  // The validated reply; throws ValidationError.
  static RegisterReply validate(const Json& value) { return validateRecord<RegisterReply>(value); }
  // `agent`, then `token`.
  Json toJson() const;

  friend bool operator==(const RegisterReply&, const RegisterReply&) = default;
};

// A machine as project listings show it.
struct AgentSummary {
  std::string id;
  std::string name;
  bool online = false;

  // Checks `value` as an agent summary at the checker's current path.
  static AgentSummary check(Checker& checker, const Json& value);
  // The validated summary; throws ValidationError.
  static AgentSummary validate(const Json& value) { return validateRecord<AgentSummary>(value); }
  // The fields in order.
  Json toJson() const;

  friend bool operator==(const AgentSummary&, const AgentSummary&) = default;
};

}  // namespace cairnfield::records
