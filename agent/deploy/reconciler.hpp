#pragma once
// The reconciler turns the projects assigned to this machine into work: a pass compares every
// assigned, enabled project at the head of its branch with the deployment records, plans one
// action per project that differs and hands the actions to the deployer. One pass plans at a
// time; actions of one project never overlap, actions of different projects run side by side. A
// deploy that failed is not tried again with the same commit and configuration for ten minutes; one
// postponed for lack of disk space is tried again at the next pass. A
// fatal error in a pass or an action (a store that cannot be written, a machine that is not
// registered) halts the reconciler and goes to the fatal handler: nothing more is planned or run.

#include "agent/base/keyed_runner.hpp"
#include "agent/base/process_exit.hpp"
#include "agent/deploy/deployments.hpp"
#include "agent/deploy/plan_actions.hpp"
#include "agent/deploy/project_actions.hpp"
#include "agent/host/git/git_access.hpp"
#include "agent/log/logger.hpp"
#include "agent/records/deployment_record.hpp"
#include "agent/records/heartbeat_records.hpp"
#include "agent/records/project.hpp"
#include "agent/state/assignments_store.hpp"
#include "agent/state/daemon_status.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace cairnfield::deploy {

// The runner key held while a pass plans; project ids are UUIDs and never collide with it.
inline constexpr std::string_view kReconcileKey = "__reconcile__";

// The wall clock in milliseconds since the Unix epoch.
using Clock = std::function<std::int64_t()>;

// The system's wall clock.
std::int64_t systemClockNow();

// The info message of a heartbeat that changed the assignments from `previous` to `next`, lines
// joined with `lineEnd`: "projects have been assigned: <names>" for ids new in `next` (its order),
// "projects have been unassigned: <names>" for ids gone from `previous` (its order), each only when
// there are such projects, and always "❤️ heartbeat completed" last.
std::string assignmentChangesText(const std::vector<records::Project>& previous,
                                  const std::vector<records::Project>& next, std::string_view lineEnd);

class Reconciler {
 public:
  // A reconciler on `executor` over the given parts, which must outlive it. Actions go to
  // `actions`; messages to `logger` (the main logger); `clock` gives the time of the plans and of
  // failed deploys; `lineEnd` joins the lines of the assignment message (the platform's). A
  // FatalError raised by a pass or an action calls `onFatal` with its status.
  Reconciler(boost::asio::any_io_executor executor, AssignmentsStore& assignments, Deployments& deployments,
             git::GitAccess& git, ProjectActions& actions, log::Logger logger, FatalHandler onFatal,
             Clock clock = systemClockNow, std::string_view lineEnd = platformLineEnd());

  // Stores the reply's projects, logs what changed and requests a pass over them; does not wait.
  void reconcileFromHeartbeat(const records::HeartbeatReply& reply);

  // Requests a pass over the stored assignments; does not wait.
  void reconcileFromDisk();

  // Starts a pass over `projects` in the background unless one is planning or the reconciler has
  // halted; a request during a pass is dropped. A pass that fails is logged as "🚨 reconcile failed".
  void requestReconcile(std::vector<records::Project> projects);

  // One pass: the records' snapshot; the remote heads and the alive set side by side; the clock;
  // the plan; actions of busy projects dropped; the rest handed to the runner in plan order.
  // Completes once the last action has been handed over, not when it has run, gives the memory
  // the pass freed back to the system and logs at debug level how long the pass took.
  boost::asio::awaitable<void> reconcile(std::vector<records::Project> projects);

  // The head of every enabled project's branch: one `git ls-remote` per repository (remoteQueries),
  // all started at once and run as Git's slots allow, all within the time one `git ls-remote` is
  // given. A project whose remote fails or does not answer in that time is logged and left out,
  // as is one whose branch does not exist.
  boost::asio::awaitable<std::unordered_map<std::string, std::string>> resolveRemoteHeads(
      std::vector<records::Project> projects);

  // The ids of the snapshot's records whose process still runs.
  boost::asio::awaitable<std::unordered_set<std::string>> aliveProjects(records::DeploymentMap snapshot);

  // Runs one action through the deployer and logs its outcome; a failed deploy is remembered for
  // the back-off. Completes normally whatever the action's outcome, unless cancelled.
  boost::asio::awaitable<void> runAction(ReconcileAction action);

  // Logs assignmentChangesText at info level.
  void logAssignmentChanges(const std::vector<records::Project>& previous, const std::vector<records::Project>& next);

  // The failed deploys remembered so far, by project id.
  const FailedDeploys& failedDeploys() const { return failedDeploys_; }

  // True while a pass plans or an action of the project (by id) is queued or running.
  bool isBusy(std::string_view key) const { return runner_.isBusy(std::string(key)); }

  // True once a fatal error has halted the reconciler.
  bool halted() const { return halted_; }

  // From now on the actions under way and the failed deploys are published in `status`, which
  // must outlive the reconciler.
  void publishTo(DaemonStatus& status) { status_ = &status; }

  // The line end of this platform's text: CR LF on Windows, LF elsewhere.
  static std::string_view platformLineEnd();

 private:
  // Queues `task` under `key` without waiting for it. The task reports its own failures; a
  // FatalError from it halts the reconciler and goes to the fatal handler.
  template <class Task>
  void launch(std::string key, Task task);

  // Drops the published postponements of projects that are no longer among `projects` (a project
  // that goes before its first deploy has no record, so no teardown clears it) and of those whose
  // record in `records` holds the postponed commit by now.
  void forgetSettledPostponements(const std::vector<records::Project>& projects, const records::DeploymentMap& records);

  boost::asio::any_io_executor executor_;
  AssignmentsStore& assignments_;
  Deployments& deployments_;
  git::GitAccess& git_;
  ProjectActions& actions_;
  log::Logger logger_;
  FatalHandler onFatal_;
  Clock clock_;
  std::string lineEnd_;
  KeyedRunner runner_;
  FailedDeploys failedDeploys_;
  bool halted_ = false;
  DaemonStatus* status_ = nullptr;
};

}  // namespace cairnfield::deploy
