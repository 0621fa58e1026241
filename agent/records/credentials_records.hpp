#pragma once
// The two credential files of the state directory: the signed-in user's session and this
// machine's registration.

#include "agent/base/json.hpp"
#include "agent/records/validation.hpp"

#include <string>

namespace cairnfield::records {

// The signed-in user's access to the service (credentials.json).
struct SessionCredentials {
  std::string accessToken;
  // ISO-8601 UTC text "YYYY-MM-DDTHH:MM:SS[.fraction]Z", kept as it came.
  std::string expiresAt;

  // Checks `value` as session credentials at the checker's current path.
  static SessionCredentials check(Checker& checker, const Json& value);
  // The validated credentials; throws ValidationError.
  static SessionCredentials validate(const Json& value) { return validateRecord<SessionCredentials>(value); }
  // `accessToken`, then `expiresAt`.
  Json toJson() const;

  friend bool operator==(const SessionCredentials&, const SessionCredentials&) = default;
};

// This machine's registration with the service (agent.json).
struct AgentIdentity {
  std::string id;
  std::string name;
  std::string token;

  // Checks `value` as an agent identity at the checker's current path.
  static AgentIdentity check(Checker& checker, const Json& value);
  // The validated identity; throws ValidationError.
  static AgentIdentity validate(const Json& value) { return validateRecord<AgentIdentity>(value); }
  // `id`, `name`, `token`.
  Json toJson() const;

  friend bool operator==(const AgentIdentity&, const AgentIdentity&) = default;
};

}  // namespace cairnfield::records
