/*
 * Turns the state of a pass into an ordered list of actions, and the assigned projects into the
 * remote queries that are to supply their heads. Planning first indexes the enabled projects, then
 * walks the records, which either attach to a project or become teardowns, and last decides per
 * project between deploy, restart and nothing. The intermediate tables hold pointers and views
 * into the input, while the returned actions and queries own copies.
 */
#include "agent/deploy/plan_actions.hpp"

#include "agent/records/deep_equal.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <tuple>

namespace cairnfield::deploy {

std::string_view ReconcileAction::kind() const {
  // One overload per alternative: a new action type without its overload here does not compile.
  struct Kind {
    std::string_view operator()(const DeployAction&) const { return "deploy"; }
    std::string_view operator()(const RestartAction&) const { return "restart"; }
    std::string_view operator()(const TeardownAction&) const { return "teardown"; }
  };
  return std::visit(Kind{}, detail);
}

// The reference points into this action and lives no longer than it does.
const std::string& ReconcileAction::key() const {
  struct Key {
    const std::string& operator()(const DeployAction& action) const { return action.project.id; }
    const std::string& operator()(const RestartAction& action) const { return action.project.id; }
    const std::string& operator()(const TeardownAction& action) const { return action.projectId; }
  };
  return std::visit(Key{}, detail);
}

bool sameTarget(std::string_view commitSha, const records::ProjectConfig& config, std::string_view otherSha,
                const records::ProjectConfig& otherConfig) {
  // Equal typed configurations are structurally equal, which settles the common case without
  // building JSON.
  return commitSha == otherSha && (config == otherConfig || deepEqual(config, otherConfig));
}

std::vector<ReconcileAction> planActions(const PlanInput& input) {
  // The enabled projects by id, in first-seen order (a repeated id replaces the project in its
  // place), each with its record once the records have been read.
  struct Desired {
    const records::Project* project;
    const records::DeploymentRecord* record;
  };
  std::vector<Desired> desired;
  // The keys are views of ids owned by input.desired, which stays unchanged during the call.
  std::unordered_map<std::string_view, std::size_t> desiredIndex;
  desired.reserve(input.desired.size());
  desiredIndex.reserve(input.desired.size());
  for (const records::Project& project : input.desired) {
    if (!project.config.enabled) continue;
    // The current size is the position the project takes if it is new; for a repeated id the
    // stored position stays.
    const auto [it, added] = desiredIndex.try_emplace(project.id, desired.size());
    if (added) {
      desired.push_back({&project, nullptr});
    } else {
      desired[it->second].project = &project;
    }
  }

  std::vector<ReconcileAction> actions;
  for (const auto& [projectId, record] : input.deployments) {
    if (const auto it = desiredIndex.find(projectId); it != desiredIndex.end()) {
      desired[it->second].record = &record;
    } else {
      actions.push_back({TeardownAction{projectId}});
    }
  }

  for (const auto& [project, record] : desired) {
    const auto head = input.remoteHeads.find(project->id);
    const std::string* commitSha = nullptr;
    if (head != input.remoteHeads.end()) {
      // The target commit is the remote head, else the recorded commit. With neither there is
      // nothing to build.
      commitSha = &head->second;
    } else if (record != nullptr) {
      commitSha = &record->commitSha;
    } else {
      continue;
    }

    if (record == nullptr || !sameTarget(record->commitSha, record->config, *commitSha, project->config)) {
      const auto failed = input.failed.find(project->id);
      // Holds back only the same commit with the same configuration. At 599999 ms after the
      // failure the target still waits; at 600000 it is deployed again.
      const bool backingOff =
          failed != input.failed.end() &&
          sameTarget(failed->second.commitSha, failed->second.config, *commitSha, project->config) &&
          input.now - failed->second.failedAt < kFailedDeployBackOff.count();
      if (!backingOff) {
        actions.push_back({DeployAction{*commitSha, *project}});
        continue;
      }
      // The back-off holds the failed target only: the recorded release must run meanwhile.
    }
    // A project that is backing off and has no record has no release to restart.
    if (record == nullptr) continue;
    // Asks the recorded configuration, not the project's: during a back-off the two can differ,
    // and the recorded release is the one to run.
    if (!record->config.isStatic() && !input.alive.contains(project->id)) {
      actions.push_back({RestartAction{*record, *project}});
    }
  }
  return actions;
}

std::vector<RemoteQuery> remoteQueries(const std::vector<records::Project>& projects) {
  std::vector<RemoteQuery> queries;
  // Maps a repository to its position in queries. A position stays valid when the vector grows,
  // where a pointer would not.
  std::map<std::tuple<std::string_view, records::GitProvider, std::string_view, std::string_view>, std::size_t>
      byRepository;
  for (const records::Project& project : projects) {
    if (!project.config.enabled) continue;
    const auto [entry, added] =
        byRepository.try_emplace(std::tuple(std::string_view(project.connectionId), project.provider,
                                            std::string_view(project.owner), std::string_view(project.repoName)),
                                 queries.size());
    if (added) queries.emplace_back();
    RemoteQuery& query = queries[entry->second];
    query.members.push_back(project);
    // A linear search keeps the branches in first-named order.
    if (std::find(query.branches.begin(), query.branches.end(), project.config.branch) == query.branches.end()) {
      query.branches.push_back(project.config.branch);
    }
  }
  return queries;
}

}  // namespace cairnfield::deploy
