#pragma once
// The rest of the service's vocabulary: Git connections, repositories and their contents,
// project creation and framework detection. The agent neither sends nor receives these; they
// complete the vocabulary for the service side and its tools.

#include "agent/base/json.hpp"
#include "agent/records/enumerations.hpp"
#include "agent/records/instant.hpp"
#include "agent/records/project_config.hpp"
#include "agent/records/validation.hpp"

#include <optional>
#include <string>
#include <vector>

namespace cairnfield::records {

// An organisation's link to an account at a code host.
struct GitConnection {
  std::string accountLogin;
  GitAccountType accountType = GitAccountType::organization;
  // An absolute URL.
  std::string baseUrl;
  Instant createdOn{};
  std::string id;
  std::optional<std::string> installationId;
  std::string orgId;
  GitProvider provider = GitProvider::github;
  GitConnectionStatus status = GitConnectionStatus::active;
  Instant updatedOn{};

  // Checks `value` as a Git connection at the checker's current path.
  static GitConnection check(Checker& checker, const Json& value);
  // The validated connection; throws ValidationError.
  static GitConnection validate(const Json& value) { return validateRecord<GitConnection>(value); }
  // The fields in order.
  Json toJson() const;

  friend bool operator==(const GitConnection&, const GitConnection&) = default;
};

// A repository reachable through a Git connection.
struct Repo {
  std::string connectionId;
  std::string externalRepoId;
  std::string name;
  std::string owner;
  GitProvider provider = GitProvider::github;
  RepoVisibility visibility = RepoVisibility::private_;

  // Checks `value` as a repository at the checker's current path.
  static Repo check(Checker& checker, const Json& value);
  // The validated repository; throws ValidationError.
  static Repo validate(const Json& value) { return validateRecord<Repo>(value); }
  // The fields in order.
  Json toJson() const;

  friend bool operator==(const Repo&, const Repo&) = default;
};

// Body of the project creation call.
struct CreateProjectRequest {
  std::vector<std::string> cliAgentIds;
  ProjectConfig config;
  std::string connectionId;
  std::string externalRepoId;
  std::string name;
  std::string owner;
  std::string repoName;

  // Checks `value` as a project creation request at the checker's current path.
  static CreateProjectRequest check(Checker& checker, const Json& value);
  // The validated request; throws ValidationError.
  static CreateProjectRequest validate(const Json& value) { return validateRecord<CreateProjectRequest>(value); }
  // The fields in order.
  Json toJson() const;

  friend bool operator==(const CreateProjectRequest&, const CreateProjectRequest&) = default;
};

// One entry of a repository tree (a tree is a list of these).
struct RepoTreeEntry {
  std::string name;
  std::string path;
  RepoTreeEntryType type = RepoTreeEntryType::file;

  // Checks `value` as a tree entry at the checker's current path.
  static RepoTreeEntry check(Checker& checker, const Json& value);
  // The validated entry; throws ValidationError.
  static RepoTreeEntry validate(const Json& value) { return validateRecord<RepoTreeEntry>(value); }
  // The fields in order.
  Json toJson() const;

  friend bool operator==(const RepoTreeEntry&, const RepoTreeEntry&) = default;
};

// The content of one repository file.
struct RepoFile {
  std::string content;

  // Checks `value` as a repository file at the checker's current path.
  static RepoFile check(Checker& checker, const Json& value);
  // The validated file; throws ValidationError.
  static RepoFile validate(const Json& value) { return validateRecord<RepoFile>(value); }
  // `content`.
  Json toJson() const;

  friend bool operator==(const RepoFile&, const RepoFile&) = default;
};

// The query of a framework detection.
struct FrameworkDetectionRequest {
  std::string connectionId;
  std::string owner;
  std::string repo;

  // Checks `value` as a framework detection request at the checker's current path.
  static FrameworkDetectionRequest check(Checker& checker, const Json& value);
  // The validated request; throws ValidationError.
  static FrameworkDetectionRequest validate(const Json& value) {
    return validateRecord<FrameworkDetectionRequest>(value);
  }
  // The fields in order.
  Json toJson() const;

  friend bool operator==(const FrameworkDetectionRequest&, const FrameworkDetectionRequest&) = default;
};

// A framework found in a folder of a repository, with the config proposed for it.
struct FrameworkDetection {
  ProjectConfig config;
  std::string folderPath;
  Framework framework = Framework::node;

  // Checks `value` as a framework detection at the checker's current path.
  static FrameworkDetection check(Checker& checker, const Json& value);
  // The validated detection; throws ValidationError.
  static FrameworkDetection validate(const Json& value) { return validateRecord<FrameworkDetection>(value); }
  // The fields in order.
  Json toJson() const;

  friend bool operator==(const FrameworkDetection&, const FrameworkDetection&) = default;
};

// The reply of a framework detection.
struct FrameworkDetectionReply {
  std::optional<std::string> defaultBranch;
  std::vector<FrameworkDetection> detections;

  // Checks `value` as a framework detection reply at the checker's current path.
  static FrameworkDetectionReply check(Checker& checker, const Json& value);
  // The validated reply; throws ValidationError.
  static FrameworkDetectionReply validate(const Json& value) { return validateRecord<FrameworkDetectionReply>(value); }
  // The fields in order; `defaultBranch` only when present.
  Json toJson() const;

  friend bool operator==(const FrameworkDetectionReply&, const FrameworkDetectionReply&) = default;
};

}  // namespace cairnfield::records
