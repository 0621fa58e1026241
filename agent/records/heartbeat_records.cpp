/*
 * Converts the heartbeat's request, its reply and the stored assignments between JSON and typed
 * records. Each check and its toJson name the same members, and both records with projects put the
 * list through the same rule, so a list accepted in a reply is also accepted when read back as
 * assignments.
 */
#include "agent/records/heartbeat_records.hpp"

#include "agent/records/record_json.hpp"

namespace cairnfield::records {

HeartbeatRequest HeartbeatRequest::check(Checker& checker, const Json& value) {
  const Fields fields(checker, value);
  HeartbeatRequest request;
  request.arch = fields.optional("arch", rules::nonEmptyText);
  request.ip = fields.optional("ip", rules::nonEmptyText);
  request.os = fields.optional("os", rules::nonEmptyText);
  request.version = fields.optional("version", rules::nonEmptyText);
  return request;
}

Json HeartbeatRequest::toJson() const {
  Json object = Json::object();
  // An empty optional adds no member, so a request with only `os` set becomes an object with the
  // single member `os`.
  putField(object, "arch", arch);
  putField(object, "ip", ip);
  putField(object, "os", os);
  putField(object, "version", version);
  return object;
}

HeartbeatReply HeartbeatReply::check(Checker& checker, const Json& value) {
  const Fields fields(checker, value);
  HeartbeatReply reply;
  reply.agentId = fields.required("agentId", rules::uuid);
  reply.projects = fields.required("projects", rules::listOf(rules::record<Project>));
  return reply;
}

Json HeartbeatReply::toJson() const {
  Json object = Json::object();
  putField(object, "agentId", agentId);
  putField(object, "projects", projects);
  return object;
}

AssignmentsRecord AssignmentsRecord::check(Checker& checker, const Json& value) {
  const Fields fields(checker, value);
  AssignmentsRecord record;
  // Keep this rule equal to the one in HeartbeatReply::check; a stricter one would refuse
  // assignments that the reply had let through.
  record.projects = fields.required("projects", rules::listOf(rules::record<Project>));
  return record;
}

Json AssignmentsRecord::toJson() const {
  Json object = Json::object();
  putField(object, "projects", projects);
  return object;
}

}  // namespace cairnfield::records
