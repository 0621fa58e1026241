/*
 * Turns the JSON of the Git token call and of its reply into typed records and back. Each check
 * reads the members through a Fields view bound to the checker, and each toJson writes them under
 * the same names, so a name changed on one side must change on the other.
 */
#include "agent/records/git_token.hpp"

#include "agent/records/record_json.hpp"

namespace cairnfield::records {

GitTokenRequest GitTokenRequest::check(Checker& checker, const Json& value) {
  const Fields fields(checker, value);
  GitTokenRequest request;
  request.projectId = fields.required("projectId", rules::uuid);
  return request;
}

Json GitTokenRequest::toJson() const {
  Json object = Json::object();
  putField(object, "projectId", projectId);
  return object;
}

GitToken GitToken::check(Checker& checker, const Json& value) {
  const Fields fields(checker, value);
  GitToken token;
  token.accountLogin = fields.required("accountLogin", rules::nonEmptyText);
  token.baseUrl = fields.required("baseUrl", rules::nonEmptyText);
  token.expiresAt = fields.required("expiresAt", rules::nonEmptyText);
  token.permissions = fields.required("permissions", rules::mapOf(rules::text));
  token.token = fields.required("token", rules::nonEmptyText);
  return token;
}

Json GitToken::toJson() const {
  Json object = Json::object();
  putField(object, "accountLogin", accountLogin);
  putField(object, "baseUrl", baseUrl);
  putField(object, "expiresAt", expiresAt);
  putField(object, "permissions", permissions);
  putField(object, "token", token);
  return object;
}

// Written by hand, so a new field must be added here as well as in check and toJson.
bool operator==(const GitToken& left, const GitToken& right) {
  if (left.accountLogin != right.accountLogin || left.baseUrl != right.baseUrl || left.expiresAt != right.expiresAt ||
      left.token != right.token || left.permissions.size() != right.permissions.size()) {
    return false;
  }
  // The sizes already match and the keys of a map are unique, so looking up each left key on the
  // right is enough: {a:1, b:2} equals {b:2, a:1}, while {a:1} against {a:1, b:2} has already
  // failed above.
  for (const auto& [key, value] : left.permissions) {
    const auto found = right.permissions.find(key);
    if (found == right.permissions.end() || found->second != value) return false;
  }
  return true;
}

}  // namespace cairnfield::records
