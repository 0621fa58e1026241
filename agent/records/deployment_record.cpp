/*
 * Checks and writes the records of live deployments, from the whole file down to a draining
 * process tree. DeploymentsFile hands each member to DeploymentRecord, which hands its tree to
 * DrainingTree, and all report to one Checker whose path grows with each Step.
 */
#include "agent/records/deployment_record.hpp"

#include "agent/records/record_json.hpp"

namespace cairnfield::records {

DrainingTree DrainingTree::check(Checker& checker, const Json& value) {
  const Fields fields(checker, value);
  DrainingTree tree;
  tree.processes = fields.required("processes", rules::listOf(rules::record<ProcessHandle>));
  // Looks at the raw member, so that a missing or wrongly typed list is left to the rule above and
  // does not also count as empty.
  if (const Json* list = fields.find("processes"); list != nullptr && list->is_array() && list->empty()) {
    // The step lasts until the end of this block, so the report names "processes" and the check of
    // "until" is not placed under it.
    Checker::Step step(checker, "processes");
    checker.report("must not be empty");
  }
  tree.until = fields.required("until", rules::pointInTime);
  return tree;
}

Json DrainingTree::toJson() const {
  Json object = Json::object();
  putField(object, "processes", processes);
  putField(object, "until", until);
  return object;
}

DeploymentRecord DeploymentRecord::check(Checker& checker, const Json& value) {
  const Fields fields(checker, value);
  DeploymentRecord record;
  record.commitSha = fields.required("commitSha", rules::nonEmptyText);
  record.config = fields.required("config", rules::record<ProjectConfig>);
  // Null stands for "no process", but the member itself must be there.
  if (fields.isObject() && fields.find("process") == nullptr) {
    Checker::Step step(checker, "process");
    checker.report("required");
  }
  // toOptional turns both missing and null into "none", which is why absence had to be reported
  // beforehand.
  record.process = fields.nullable("process", rules::record<ProcessHandle>).toOptional();
  record.releaseDir = fields.required("releaseDir", rules::nonEmptyText);
  record.draining = fields.optional("draining", rules::record<DrainingTree>);
  return record;
}

Json DeploymentRecord::toJson() const {
  Json object = Json::object();
  putField(object, "commitSha", commitSha);
  putField(object, "config", config);
  if (process) {
    putField(object, "process", *process);
  } else {
    // Null is written out because check demands the member; leaving it out would make the file
    // unreadable at the next start.
    object["process"] = nullptr;
  }
  putField(object, "releaseDir", releaseDir);
  putField(object, "draining", draining);
  return object;
}

DeploymentsFile DeploymentsFile::check(Checker& checker, const Json& value) {
  DeploymentsFile file;
  if (!value.is_object()) {
    reportWrongKind(checker, "object", value);
    return file;
  }
  for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
    // Puts the project id on the path, so a problem names the record it lies in.
    Checker::Step step(checker, std::string_view(key));
    // A bad key does not skip its record, so problems in both can be reported.
    if (!isUuidV4(key)) checker.report("invalid uuid");
    file.records[key] = DeploymentRecord::check(checker, member);
  }
  return file;
}

Json DeploymentsFile::toJson() const { return fieldJson(records); }

}  // namespace cairnfield::records
