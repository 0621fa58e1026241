/*
 * Reads a project from JSON member by member and writes it back under the same names in the same
 * order. A new field has to be added to both check and toJson, while the defaulted comparison in
 * the header picks it up by itself.
 */
#include "agent/records/project.hpp"

#include "agent/records/record_json.hpp"

namespace cairnfield::records {

Project Project::check(Checker& checker, const Json& value) {
  const Fields fields(checker, value);
  Project project;
  project.connectionId = fields.required("connectionId", rules::uuid);
  // The rule turns the text into an Instant, so the original spelling is not kept: a time sent
  // with "+02:00" is written back in UTC with a "Z" and three fraction digits.
  project.createdOn = fields.required("createdOn", rules::pointInTime);
  project.externalRepoId = fields.required("externalRepoId", rules::nonEmptyText);
  project.id = fields.required("id", rules::uuid);
  project.name = fields.required("name", rules::nonEmptyText);
  project.orgId = fields.required("orgId", rules::nonEmptyText);
  project.owner = fields.required("owner", rules::nonEmptyText);
  project.provider = fields.required("provider", rules::enumeration<GitProvider>);
  project.repoName = fields.required("repoName", rules::nonEmptyText);
  project.updatedOn = fields.required("updatedOn", rules::pointInTime);
  // The configuration is a record of its own, with its own rules for static sites and servers.
  project.config = fields.required("config", rules::record<ProjectConfig>);
  return project;
}

Json Project::toJson() const {
  Json object = Json::object();
  putField(object, "connectionId", connectionId);
  putField(object, "createdOn", createdOn);
  putField(object, "externalRepoId", externalRepoId);
  putField(object, "id", id);
  putField(object, "name", name);
  putField(object, "orgId", orgId);
  putField(object, "owner", owner);
  putField(object, "provider", provider);
  putField(object, "repoName", repoName);
  putField(object, "updatedOn", updatedOn);
  putField(object, "config", config);
  return object;
}

}  // namespace cairnfield::records
