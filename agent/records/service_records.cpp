/*
 * Converts the service-side records from and to JSON. Each check reads the fields of one object
 * through Fields, while problems gather in the Checker that is passed down, also into nested
 * records. A check returns its record even when fields failed, so the result is fit for use only
 * once the checker holds no issue; validate throws in that case. Each toJson adds the fields in
 * the order of the matching check, so issues and written fields share one order, which the tests
 * pin.
 */
#include "agent/records/service_records.hpp"

#include "agent/records/record_json.hpp"

namespace cairnfield::records {

GitConnection GitConnection::check(Checker& checker, const Json& value) {
  const Fields fields(checker, value);
  GitConnection connection;
  connection.accountLogin = fields.required("accountLogin", rules::nonEmptyText);
  // The text must match in case: "Organization" passes and "organization" is an issue.
  connection.accountType = fields.required("accountType", rules::enumeration<GitAccountType>);
  connection.baseUrl = fields.required("baseUrl", rules::absoluteUrl);
  // Takes ISO-8601 text or a number of milliseconds since 1970.
  connection.createdOn = fields.required("createdOn", rules::pointInTime);
  connection.id = fields.required("id", rules::uuid);
  // A missing key leaves the optional empty, but an empty text is an issue.
  connection.installationId = fields.optional("installationId", rules::nonEmptyText);
  connection.orgId = fields.required("orgId", rules::nonEmptyText);
  connection.provider = fields.required("provider", rules::enumeration<GitProvider>);
  connection.status = fields.required("status", rules::enumeration<GitConnectionStatus>);
  connection.updatedOn = fields.required("updatedOn", rules::pointInTime);
  return connection;
}

Json GitConnection::toJson() const {
  Json object = Json::object();
  putField(object, "accountLogin", accountLogin);
  putField(object, "accountType", accountType);
  putField(object, "baseUrl", baseUrl);
  // Written as UTC text with milliseconds, whatever form the input had; 0 becomes
  // 1970-01-01T00:00:00.000Z.
  putField(object, "createdOn", createdOn);
  putField(object, "id", id);
  // The overload for std::optional leaves the key out when there is no value, so the result can be
  // read again; a null would not be.
  putField(object, "installationId", installationId);
  putField(object, "orgId", orgId);
  putField(object, "provider", provider);
  putField(object, "status", status);
  putField(object, "updatedOn", updatedOn);
  return object;
}

Repo Repo::check(Checker& checker, const Json& value) {
  const Fields fields(checker, value);
  Repo repo;
  repo.connectionId = fields.required("connectionId", rules::uuid);
  repo.externalRepoId = fields.required("externalRepoId", rules::nonEmptyText);
  repo.name = fields.required("name", rules::nonEmptyText);
  repo.owner = fields.required("owner", rules::nonEmptyText);
  repo.provider = fields.required("provider", rules::enumeration<GitProvider>);
  // Accepts "private" and "public"; "internal", for example, is an issue that lists these two.
  repo.visibility = fields.required("visibility", rules::enumeration<RepoVisibility>);
  return repo;
}

Json Repo::toJson() const {
  Json object = Json::object();
  putField(object, "connectionId", connectionId);
  putField(object, "externalRepoId", externalRepoId);
  putField(object, "name", name);
  putField(object, "owner", owner);
  // Enumerations are written as the text of enumerationText, not as their number.
  putField(object, "provider", provider);
  putField(object, "visibility", visibility);
  return object;
}

CreateProjectRequest CreateProjectRequest::check(Checker& checker, const Json& value) {
  const Fields fields(checker, value);
  CreateProjectRequest request;
  // A bad id is reported under its index, for example `cliAgentIds.1`.
  request.cliAgentIds = fields.required("cliAgentIds", rules::listOf(rules::uuid));
  // The nested check fills the defaults of the config, so a request without `buildTimeout` holds
  // 120 afterwards. Its issues are reported under `config`.
  request.config = fields.required("config", rules::record<ProjectConfig>);
  request.connectionId = fields.required("connectionId", rules::uuid);
  request.externalRepoId = fields.required("externalRepoId", rules::nonEmptyText);
  request.name = fields.required("name", rules::nonEmptyText);
  request.owner = fields.required("owner", rules::nonEmptyText);
  request.repoName = fields.required("repoName", rules::nonEmptyText);
  return request;
}

Json CreateProjectRequest::toJson() const {
  Json object = Json::object();
  putField(object, "cliAgentIds", cliAgentIds);
  // Uses the config's own toJson, so defaults that were filled in are written out too.
  putField(object, "config", config);
  putField(object, "connectionId", connectionId);
  putField(object, "externalRepoId", externalRepoId);
  putField(object, "name", name);
  putField(object, "owner", owner);
  putField(object, "repoName", repoName);
  return object;
}

RepoTreeEntry RepoTreeEntry::check(Checker& checker, const Json& value) {
  const Fields fields(checker, value);
  RepoTreeEntry entry;
  // Plain text rather than nonEmptyText: a tree entry may have an empty name and path.
  entry.name = fields.required("name", rules::text);
  entry.path = fields.required("path", rules::text);
  entry.type = fields.required("type", rules::enumeration<RepoTreeEntryType>);
  return entry;
}

Json RepoTreeEntry::toJson() const {
  Json object = Json::object();
  putField(object, "name", name);
  putField(object, "path", path);
  putField(object, "type", type);
  return object;
}

RepoFile RepoFile::check(Checker& checker, const Json& value) {
  const Fields fields(checker, value);
  RepoFile file;
  // An empty file is valid, while null is an issue.
  file.content = fields.required("content", rules::text);
  return file;
}

Json RepoFile::toJson() const {
  Json object = Json::object();
  putField(object, "content", content);
  return object;
}

FrameworkDetectionRequest FrameworkDetectionRequest::check(Checker& checker, const Json& value) {
  const Fields fields(checker, value);
  FrameworkDetectionRequest request;
  request.connectionId = fields.required("connectionId", rules::uuid);
  request.owner = fields.required("owner", rules::nonEmptyText);
  // The key is `repo` here, but `repoName` in CreateProjectRequest; the two are not
  // interchangeable.
  request.repo = fields.required("repo", rules::nonEmptyText);
  return request;
}

Json FrameworkDetectionRequest::toJson() const {
  Json object = Json::object();
  putField(object, "connectionId", connectionId);
  putField(object, "owner", owner);
  putField(object, "repo", repo);
  return object;
}

FrameworkDetection FrameworkDetection::check(Checker& checker, const Json& value) {
  const Fields fields(checker, value);
  FrameworkDetection detection;
  detection.config = fields.required("config", rules::record<ProjectConfig>);
  // An empty path is an issue, so the folder needs a text such as ".".
  detection.folderPath = fields.required("folderPath", rules::nonEmptyText);
  detection.framework = fields.required("framework", rules::enumeration<Framework>);
  return detection;
}

Json FrameworkDetection::toJson() const {
  Json object = Json::object();
  putField(object, "config", config);
  putField(object, "folderPath", folderPath);
  putField(object, "framework", framework);
  return object;
}

FrameworkDetectionReply FrameworkDetectionReply::check(Checker& checker, const Json& value) {
  const Fields fields(checker, value);
  FrameworkDetectionReply reply;
  reply.defaultBranch = fields.optional("defaultBranch", rules::nonEmptyText);
  // The rules nest: the list adds the index and the record its field, which gives paths such as
  // `detections.0.framework`.
  reply.detections = fields.required("detections", rules::listOf(rules::record<FrameworkDetection>));
  return reply;
}

Json FrameworkDetectionReply::toJson() const {
  Json object = Json::object();
  putField(object, "defaultBranch", defaultBranch);
  // Writes each detection through its toJson; an empty list still appears, as [], because the
  // field is required on reading.
  putField(object, "detections", detections);
  return object;
}

}  // namespace cairnfield::records
