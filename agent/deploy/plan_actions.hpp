#pragma once
// Planning of a reconcile pass: from the assigned projects, the deployment records, the remote
// heads, the live processes and the remembered failed deploys, the list of actions that bring the
// machine to what is assigned. A pure function: it reads no store, remote, process or clock.

#include "agent/records/deployment_record.hpp"
#include "agent/records/project.hpp"
#include "agent/records/project_config.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace cairnfield::deploy {

// How long a failed deploy of the same commit and configuration is not tried again.
inline constexpr std::chrono::milliseconds kFailedDeployBackOff{600000};

// A deploy that failed: what it tried to put live, and when (epoch milliseconds).
struct FailedDeploy {
  std::string commitSha;
  records::ProjectConfig config;
  std::int64_t failedAt = 0;

  friend bool operator==(const FailedDeploy&, const FailedDeploy&) = default;
};

// The failed deploys by project id; an entry stays until that project deploys successfully.
using FailedDeploys = std::unordered_map<std::string, FailedDeploy>;

// Build `commitSha` with the project's configuration and put it live.
struct DeployAction {
  std::string commitSha;
  records::Project project;

  friend bool operator==(const DeployAction&, const DeployAction&) = default;
};

// Start the recorded application again: its record matches the target but its process is gone.
struct RestartAction {
  records::DeploymentRecord deployment;
  records::Project project;

  friend bool operator==(const RestartAction&, const RestartAction&) = default;
};

// Remove everything of a project that is no longer assigned or no longer enabled.
struct TeardownAction {
  std::string projectId;

  friend bool operator==(const TeardownAction&, const TeardownAction&) = default;
};

// One planned action.
struct ReconcileAction {
  std::variant<DeployAction, RestartAction, TeardownAction> detail;

  // "deploy", "restart" or "teardown".
  std::string_view kind() const;
  // The project id under which the action runs.
  const std::string& key() const;

  friend bool operator==(const ReconcileAction&, const ReconcileAction&) = default;
};

// Everything a plan is made from.
struct PlanInput {
  // Project ids whose recorded process runs.
  std::unordered_set<std::string> alive;
  // The deployment records at the start of the pass, in their order.
  records::DeploymentMap deployments;
  // The assigned projects in the order the service sent them, enabled or not.
  std::vector<records::Project> desired;
  FailedDeploys failed;
  // Epoch milliseconds, read after the heads and the alive set.
  std::int64_t now = 0;
  // Head commit by project id; a project without a resolved head has no entry.
  std::unordered_map<std::string, std::string> remoteHeads;
};

// True when a record, target or failed deploy of (`commitSha`, `config`) and (`otherSha`,
// `otherConfig`) are the same: equal commit texts and structurally equal configurations.
bool sameTarget(std::string_view commitSha, const records::ProjectConfig& config, std::string_view otherSha,
                const records::ProjectConfig& otherConfig);

// The actions of one pass: a teardown for every recorded project that is not assigned and
// enabled, in record order; then, in the order of the assigned and enabled projects (a repeated id
// replaces the earlier project in its place), a deploy where the record differs from the target
// (head commit, else the recorded one, with the current configuration) unless that target failed
// less than kFailedDeployBackOff ago, and a restart of a server project whose recorded process is
// not alive, where the record matches the target or the target is backing off.
std::vector<ReconcileAction> planActions(const PlanInput& input);

// One `git ls-remote` of a pass: the repository of `members`, asked for the branches of all of
// them at once.
struct RemoteQuery {
  // The enabled projects of one repository, in the list's order; the first one's connection
  // asks.
  std::vector<records::Project> members;
  // Their branches, each once, in the order the members name them.
  std::vector<std::string> branches;

  friend bool operator==(const RemoteQuery&, const RemoteQuery&) = default;
};

// The remote queries of a pass over `projects`: one per repository of the enabled projects, in
// the order of each repository's first project. Projects share a repository when their
// connection, provider, owner and repository name are equal (a connection's token reads every
// repository of it, and resolves to one remote address).
std::vector<RemoteQuery> remoteQueries(const std::vector<records::Project>& projects);

}  // namespace cairnfield::deploy
