/*
 * Turns a list of projects into deploy, restart and teardown calls and keeps track of how they
 * end. requestReconcile wraps one pass in a background task; the pass takes a snapshot of the
 * records, waits for remote heads and process checks, plans, and queues each remaining action
 * through launch, where runAction calls the deployer. Passes and actions meet in runner_, whose
 * busy keys decide what is dropped, and in failedDeploys_, which runAction writes and the next
 * plan reads. Once halted_ is set, queued tasks end without doing anything. These members are
 * changed without a lock, so the executor must not run two tasks at the same instant.
 */
#include "agent/deploy/reconciler.hpp"

#include "agent/base/cancel_signal.hpp"
#include "agent/base/deadline.hpp"
#include "agent/base/free_memory.hpp"
#include "agent/base/pass_through.hpp"
#include "agent/base/text.hpp"
#include "agent/deploy/disk_floor.hpp"
#include "agent/deploy/release_id.hpp"
#include "agent/host/processes/start_time.hpp"
#include "agent/platform/platform.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace cairnfield::deploy {

namespace asio = boost::asio;

namespace {

// The names of the projects of `projects` whose id `others` lacks, in `projects`' order.
std::vector<std::string> namesMissingFrom(const std::vector<records::Project>& projects,
                                          const std::vector<records::Project>& others) {
  // The views point into the ids of `others`, which stays unchanged for the whole call. Only ids
  // are compared, so a project that merely changed its name is in neither list of the message.
  std::unordered_set<std::string_view> ids;
  for (const records::Project& project : others) ids.insert(project.id);
  std::vector<std::string> names;
  for (const records::Project& project : projects) {
    if (!ids.contains(project.id)) names.push_back(project.name);
  }
  return names;
}

}  // namespace

// This clock follows corrections of the system time, so a later reading can be smaller than an
// earlier one; reconcile measures its own duration with steady_clock for that reason.
std::int64_t systemClockNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// With ids 1 (a) and 2 (b) before and ids 2 (b) and 3 (c) after, the first line names c, the
// second names a, and b is not mentioned. Equal lists give the heartbeat line alone.
std::string assignmentChangesText(const std::vector<records::Project>& previous,
                                  const std::vector<records::Project>& next, std::string_view lineEnd) {
  std::string text;
  if (const auto assigned = namesMissingFrom(next, previous); !assigned.empty()) {
    text += "projects have been assigned: " + joined(assigned, ", ");
    text += lineEnd;
  }
  if (const auto unassigned = namesMissingFrom(previous, next); !unassigned.empty()) {
    text += "projects have been unassigned: " + joined(unassigned, ", ");
    text += lineEnd;
  }
  return text + "❤️ heartbeat completed";
}

std::string_view Reconciler::platformLineEnd() { return host::lineEndFor(host::currentPlatform().os); }

// executor_ is declared before runner_, so it is copied from the parameter before runner_ takes
// the parameter by move; swapping the two members would leave executor_ with a moved-from
// executor.
Reconciler::Reconciler(asio::any_io_executor executor, AssignmentsStore& assignments, Deployments& deployments,
                       git::GitAccess& git, ProjectActions& actions, log::Logger logger, FatalHandler onFatal,
                       Clock clock, std::string_view lineEnd)
    : executor_(executor),
      assignments_(assignments),
      deployments_(deployments),
      git_(git),
      actions_(actions),
      logger_(std::move(logger)),
      onFatal_(std::move(onFatal)),
      clock_(std::move(clock)),
      lineEnd_(lineEnd),
      runner_(std::move(executor)) {}

void Reconciler::reconcileFromHeartbeat(const records::HeartbeatReply& reply) {
  // Copied before updateAll stores the reply, because the comparison below needs the list as it
  // was.
  const std::vector<records::Project> previous = assignments_.current().projects;
  std::vector<records::Project> next = assignments_.updateAll(reply).projects;
  logAssignmentChanges(previous, next);
  requestReconcile(std::move(next));
}

void Reconciler::reconcileFromDisk() { requestReconcile(assignments_.current().projects); }

void Reconciler::logAssignmentChanges(const std::vector<records::Project>& previous,
                                      const std::vector<records::Project>& next) {
  logger_.info(assignmentChangesText(previous, next, lineEnd_));
}

template <class Task>
void Reconciler::launch(std::string key, Task task) {
  // The runner keeps the task going after this returns and holds its outcome for a caller that
  // waits; nobody waits here, so the task's fatal error is handed on from inside the task.
  auto guarded = [this, task = std::move(task)]() mutable -> asio::awaitable<void> {
    // Tested when the task starts, not when it is queued: an action that was already waiting at
    // the time of the halt ends here without running.
    if (halted_) co_return;
    try {
      co_await task();
    } catch (const FatalError& fatal) {
      // Only the first fatal error reaches the handler; one from another task still under way at
      // the halt is dropped. The flag is set before the call, so halted() is already true inside
      // the handler.
      if (!halted_) {
        halted_ = true;
        onFatal_(fatal.status());
      }
    }
    // A cancellation ends the task and nothing else: the task has handled every other failure.
  };
  static_cast<void>(runner_.run(std::move(key), std::move(guarded)));
}

void Reconciler::requestReconcile(std::vector<records::Project> projects) {
  if (halted_ || runner_.isBusy(std::string(kReconcileKey))) return;
  auto pass = [this, projects = std::move(projects)]() -> asio::awaitable<void> {
    std::exception_ptr failure;
    try {
      co_await reconcile(projects);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) co_return;
    // Rethrown into launch's wrapper, where a FatalError halts the reconciler. Any other failure
    // costs only this pass, and a later request starts a new one.
    if (mustPropagate(failure)) std::rethrow_exception(failure);
    logger_.error("🚨 reconcile failed", failure);
  };
  launch(std::string(kReconcileKey), std::move(pass));
}

asio::awaitable<void> Reconciler::reconcile(std::vector<records::Project> projects) {
  using namespace asio::experimental::awaitable_operators;
  const auto started = std::chrono::steady_clock::now();
  const std::size_t projectCount = projects.size();
  records::DeploymentMap snapshot = deployments_.all();
  // A project whose action is queued or running now may change its record while the heads are
  // resolved: its action ending meanwhile would otherwise be planned again from the old record.
  std::unordered_set<std::string> busyAtSnapshot;
  for (const records::Project& project : projects) {
    if (runner_.isBusy(project.id)) busyAtSnapshot.insert(project.id);
  }
  // A project that is no longer assigned is missing from `projects`, but its teardown may be
  // running; its record brings it into the set.
  for (const auto& [projectId, record] : snapshot) {
    if (runner_.isBusy(projectId)) busyAtSnapshot.insert(projectId);
  }
  // Both run at once, and an exception from one cancels the other and ends the pass. The arguments
  // are copies, since the plan still needs the projects and the snapshot afterwards.
  auto [heads, alive] = co_await (resolveRemoteHeads(projects) && aliveProjects(snapshot));

  // Has to come before the moves below, which empty both `projects` and `snapshot`.
  if (status_) forgetSettledPostponements(projects, snapshot);

  PlanInput input;
  // Read after the wait for Git, so the plan judges back-offs by the present time and not by the
  // start of the pass.
  input.now = clock_();
  input.alive = std::move(alive);
  input.remoteHeads = std::move(heads);
  input.deployments = std::move(snapshot);
  input.desired = std::move(projects);
  input.failed = failedDeploys_;
  std::vector<ReconcileAction> actions = planActions(input);

  // An action of a project whose earlier action is still queued or running would wait behind it
  // on stale facts; the next pass plans it again if it is still needed.
  std::erase_if(actions, [&](const ReconcileAction& action) {
    // The second test catches a key that has become busy since the snapshot was taken.
    return busyAtSnapshot.contains(action.key()) || runner_.isBusy(action.key());
  });
  for (ReconcileAction& action : actions) {
    // Taken in its own statement because the closure below moves the action away, and the order in
    // which call arguments are evaluated is not fixed.
    std::string key = action.key();
    // Handed over without waiting: runAction reports its own outcome.
    launch(std::move(key), [this, action = std::move(action)] { return runAction(action); });
  }
  returnFreeMemory();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // The actions have been moved from, but the vector keeps its length, so size() still counts
  // those handed over.
  logger_.debug("🔎 reconcile pass over " + std::to_string(projectCount) +
                " project(s): " + std::to_string(actions.size()) + " action(s) handed over after " +
                std::to_string(took.count()) + " ms");
}

// Reads status_ without a null test, so callers must check it first. A postponement of commit abc
// is settled once the record holds abc; while the record holds another commit, or there is none,
// it stays as long as the project is assigned.
void Reconciler::forgetSettledPostponements(const std::vector<records::Project>& projects,
                                            const records::DeploymentMap& records) {
  std::unordered_set<std::string_view> assigned;
  for (const records::Project& project : projects) assigned.insert(project.id);
  // Ids are gathered first so that nothing is cleared while the loop walks the postponements.
  std::vector<std::string> settled;
  for (const auto& [projectId, postponement] : status_->current().postponements) {
    const auto record = records.find(projectId);
    if (!assigned.contains(projectId) ||
        (record != records.end() && record->second.commitSha == postponement.commitSha)) {
      settled.push_back(projectId);
    }
  }
  for (const std::string& projectId : settled) status_->postponementCleared(projectId);
}

asio::awaitable<std::unordered_map<std::string, std::string>> Reconciler::resolveRemoteHeads(
    std::vector<records::Project> projects) {
  using Heads = std::map<std::string, std::string>;
  // The whole resolution gets the time one `git ls-remote` is given: a query still waiting for
  // a Git run slot, or still running, when it passes fails like a run that timed out.
  const std::chrono::milliseconds limitTime = git_.limits().remoteHead;
  // The coroutines below use `limit` by reference and read their captures from the `resolve`
  // closure. Both live in this frame, which therefore must not end before every query has
  // finished; wait_for_all sees to that.
  const Deadline limit(executor_, limitTime);
  auto resolve = [this, &limit, limitTime](RemoteQuery query) -> asio::awaitable<Heads> {
    std::exception_ptr failure;
    try {
      // The first member stands for the whole query, as its members share a repository; one call
      // asks for all their branches.
      co_return co_await git_.resolveRemoteHeads(query.members.front(), query.branches, limit.signal());
    } catch (...) {
      failure = std::current_exception();
    }
    // Tested before mustPropagate, so a query cut off by the time limit becomes an ordinary
    // failure of its projects and is not passed on as a cancellation of the whole pass.
    if (limit.expired()) {
      failure = std::make_exception_ptr(std::runtime_error("no answer from " + query.members.front().owner + "/" +
                                                           query.members.front().repoName + " within the pass's " +
                                                           std::to_string(limitTime.count()) + " ms for Git"));
    } else if (mustPropagate(failure)) {
      std::rethrow_exception(failure);
    }
    for (const records::Project& project : query.members) {
      logger_.error("failed to resolve " + project.config.branch + " for " + project.name, failure);
    }
    // An empty answer leaves these projects without a head while the other repositories' results
    // are kept.
    co_return Heads();
  };

  std::vector<RemoteQuery> queries = remoteQueries(projects);
  std::unordered_map<std::string, std::string> heads;
  if (queries.empty()) co_return heads;
  using Operation = decltype(asio::co_spawn(executor_, resolve(queries.front()), asio::deferred));
  // Deferred operations do not run when they are created; they all start together once the group
  // is awaited.
  std::vector<Operation> operations;
  for (const RemoteQuery& query : queries)
    operations.push_back(asio::co_spawn(executor_, resolve(query), asio::deferred));

  // errors[i] and results[i] belong to queries[i], whichever query finished first.
  auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(operations))
                                      .async_wait(asio::experimental::wait_for_all(), asio::deferred);
  // Every resolution handles its own failure; what is left is a cancellation.
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  for (std::size_t i = 0; i < queries.size(); ++i) {
    for (const records::Project& project : queries[i].members) {
      // If one repository answers main=a1 and dev=b2, a project on main gets a1 and one on dev
      // gets b2; a project on a branch missing from the answer gets no entry.
      if (const auto head = results[i].find(project.config.branch); head != results[i].end()) {
        heads.insert_or_assign(project.id, head->second);
      }
    }
  }
  co_return heads;
}

asio::awaitable<std::unordered_set<std::string>> Reconciler::aliveProjects(records::DeploymentMap snapshot) {
  std::unordered_set<std::string> alive;
  for (const auto& [projectId, record] : snapshot) {
    // A record without a process counts as not running.
    if (record.process && processes::isAlive(*record.process)) alive.insert(projectId);
  }
  co_return alive;
}

asio::awaitable<void> Reconciler::runAction(ReconcileAction action) {
  const std::string kind(action.kind());
  const std::string key = action.key();
  logger_.info("⚙️ " + kind + " for " + key);
  // A deploy fills both values, a restart only the commit, and a teardown neither.
  std::optional<std::string> commitSha;
  std::optional<std::string> releaseId;
  if (const auto* deploy = std::get_if<DeployAction>(&action.detail)) {
    commitSha = deploy->commitSha;
    releaseId = releases::toReleaseId(deploy->commitSha, deploy->project.config);
  }
  if (const auto* restart = std::get_if<RestartAction>(&action.detail)) commitSha = restart->deployment.commitSha;
  if (status_) status_->actionStarted(key, kind, commitSha, releaseId);
  std::exception_ptr failure;
  try {
    if (auto* deploy = std::get_if<DeployAction>(&action.detail)) {
      // Project and commit are passed as copies, because the failure path below reads them from
      // the action again.
      co_await actions_.deploy(deploy->project, deploy->commitSha);
      // Success ends the back-off at once, in the plan's input and in the published status.
      failedDeploys_.erase(key);
      if (status_) status_->failureCleared(key);
      logger_.success("✅ deployed " + deploy->project.name + "@" + deploy->commitSha + " to " +
                      joined(deploy->project.config.domains, ", "));
    } else if (auto* restart = std::get_if<RestartAction>(&action.detail)) {
      logger_.warn("🔁 process for project " + key + " is not running, restarting");
      co_await actions_.restart(key, restart->deployment);
    } else {
      co_await actions_.teardown(key);
      if (status_) status_->failureCleared(key);
      if (status_) status_->postponementCleared(key);
      logger_.info("🧹 tore down project " + key);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached on success, failure and cancellation alike, and placed before the rethrow so that the
  // published status does not keep an action that has ended.
  if (status_) status_->actionEnded(key);
  if (!failure) co_return;
  if (mustPropagate(failure)) std::rethrow_exception(failure);
  // A deploy that waits for disk space (logged and published by the deployer) is not held back: the
  // next pass tries it again and it goes ahead by itself once there is room.
  if (isPostponement(failure)) co_return;
  // Only deploys are remembered; a failed restart or teardown is logged without a back-off.
  if (const auto* deploy = std::get_if<DeployAction>(&action.detail)) {
    const std::int64_t failedAt = clock_();
    // Replaces the project's earlier entry, so only its latest failed commit and configuration are
    // held back.
    failedDeploys_.insert_or_assign(key, FailedDeploy{deploy->commitSha, deploy->project.config, failedAt});
    if (status_) {
      const auto instant = [](std::int64_t milliseconds) {
        return records::Instant(std::chrono::milliseconds(milliseconds));
      };
      // releaseId was set above for every DeployAction, so it holds a value here. Both instants
      // come from one clock reading: with a ten-minute back-off, a failure at 1,000,000 ms is
      // published with a retry time of 1,600,000 ms.
      status_->deployFailed(key, deploy->commitSha, *releaseId, instant(failedAt),
                            instant(failedAt + kFailedDeployBackOff.count()), log::errorText(failure));
    }
  }
  logger_.error("🚨 " + kind + " failed for project " + key, failure);
}

}  // namespace cairnfield::deploy
