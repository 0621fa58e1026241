#pragma once
// The short-lived Git access token that the service hands out per project, and the request
// for it.

#include "agent/base/json.hpp"
#include "agent/records/validation.hpp"

#include <string>

namespace cairnfield::records {

// Body of the Git token call.
struct GitTokenRequest {
  std::string projectId;

  // Checks `value` as a Git token request at the checker's current path.
  static GitTokenRequest check(Checker& checker, const Json& value);
  // The validated request; throws ValidationError.
  static GitTokenRequest validate(const Json& value) { return validateRecord<GitTokenRequest>(value); }
  // `projectId`.
  Json toJson() const;

  friend bool operator==(const GitTokenRequest&, const GitTokenRequest&) = default;
};

// The service's reply to the Git token call.
struct GitToken {
  std::string accountLogin;
  // The code host's address; its URL form is not checked.
  std::string baseUrl;
  // When the token expires; its date form is not checked here.
  std::string expiresAt;
  TextMap<std::string> permissions;
  std::string token;

  // Checks `value` as a Git token at the checker's current path.
  static GitToken check(Checker& checker, const Json& value);
  // The validated token; throws ValidationError.
  static GitToken validate(const Json& value) { return validateRecord<GitToken>(value); }
  // The fields in order; `permissions` with its members in the order they came.
  Json toJson() const;

  // Field by field; the permissions compare as maps (their order does not matter).
  friend bool operator==(const GitToken& left, const GitToken& right);
};

}  // namespace cairnfield::records
