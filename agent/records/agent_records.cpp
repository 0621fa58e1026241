/*
 * Converts the machine records between JSON and typed values. Each check reads its members through
 * a Fields view, which pairs a key with a rule, and problems go to the shared Checker; the
 * validate functions of the header build on check and throw. Each toJson writes the same keys
 * back, so a key renamed in one direction must be renamed in the other.
 */
#include "agent/records/agent_records.hpp"

#include "agent/records/record_json.hpp"

namespace cairnfield::records {

// Four members are nullable: arch, lastIp, os and version. They keep "missing" and "null" apart,
// so that toJson can write back the same form that was read.
AgentRecord AgentRecord::check(Checker& checker, const Json& value) {
  const Fields fields(checker, value);
  AgentRecord agent;
  agent.arch = fields.nullable("arch", rules::nonEmptyText);
  agent.createdOn = fields.required("createdOn", rules::pointInTime);
  agent.id = fields.required("id", rules::uuid);
  agent.lastIp = fields.nullable("lastIp", rules::nonEmptyText);
  agent.lastSeenAt = fields.required("lastSeenAt", rules::pointInTime);
  agent.name = fields.required("name", rules::nonEmptyText);
  agent.online = fields.required("online", rules::boolean);
  agent.os = fields.nullable("os", rules::nonEmptyText);
  // The list must be present and each entry must be a UUID; no rule is added here against an empty
  // list.
  agent.projectIds = fields.required("projectIds", rules::listOf(rules::uuid));
  agent.status = fields.required("status", rules::enumeration<AgentStatus>);
  agent.version = fields.nullable("version", rules::nonEmptyText);
  return agent;
}

// The order of these calls is the order of the members in the output.
Json AgentRecord::toJson() const {
  Json object = Json::object();
  putField(object, "arch", arch);
  putField(object, "createdOn", createdOn);
  putField(object, "id", id);
  putField(object, "lastIp", lastIp);
  putField(object, "lastSeenAt", lastSeenAt);
  putField(object, "name", name);
  putField(object, "online", online);
  putField(object, "os", os);
  putField(object, "projectIds", projectIds);
  putField(object, "status", status);
  putField(object, "version", version);
  return object;
}

// Stricter than the stored record: a registering machine must state its arch and os, which
// AgentRecord accepts as null.
RegisterRequest RegisterRequest::check(Checker& checker, const Json& value) {
  const Fields fields(checker, value);
  RegisterRequest request;
  request.arch = fields.required("arch", rules::nonEmptyText);
  request.name = fields.required("name", rules::nonEmptyText);
  request.os = fields.required("os", rules::nonEmptyText);
  request.version = fields.optional("version", rules::nonEmptyText);
  return request;
}

Json RegisterRequest::toJson() const {
  Json object = Json::object();
  putField(object, "arch", arch);
  putField(object, "name", name);
  putField(object, "os", os);
  putField(object, "version", version);
  return object;
}

// The nested agent runs through AgentRecord::check, so a fault in the machine record makes the
// whole reply invalid.
RegisterReply RegisterReply::check(Checker& checker, const Json& value) {
  const Fields fields(checker, value);
  RegisterReply reply;
  reply.agent = fields.required("agent", rules::record<AgentRecord>);
  reply.token = fields.required("token", rules::nonEmptyText);
  return reply;
}

// The token is written in plain text, so the result must be handled as a secret.
Json RegisterReply::toJson() const {
  Json object = Json::object();
  putField(object, "agent", agent);
  putField(object, "token", token);
  return object;
}

// Applies the same rules to these three members as AgentRecord does; none may be missing.
AgentSummary AgentSummary::check(Checker& checker, const Json& value) {
  const Fields fields(checker, value);
  AgentSummary summary;
  summary.id = fields.required("id", rules::uuid);
  summary.name = fields.required("name", rules::nonEmptyText);
  summary.online = fields.required("online", rules::boolean);
  return summary;
}

Json AgentSummary::toJson() const {
  Json object = Json::object();
  putField(object, "id", id);
  putField(object, "name", name);
  putField(object, "online", online);
  return object;
}

}  // namespace cairnfield::records
