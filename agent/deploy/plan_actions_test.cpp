/*
 * Checks planning and the grouping of remote queries on hand-built inputs, with no store, process
 * or clock. Most planning rules sit in a table: each case builds an input, and the resulting
 * actions are turned into short lines that are compared in order. Separate tests cover what those
 * lines leave out, namely the records and configurations carried by the actions, and the
 * comparison of targets. The shared sample projects are constants that cases copy or vary.
 */
#include "agent/deploy/plan_actions.hpp"

#include "tests/support/sample_records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace cairnfield::deploy {
namespace {

using ::testing::ElementsAre;

// A fixed time in epoch milliseconds, so that the ages in the back-off cases are exact.
constexpr std::int64_t kNow = 1'800'000'000'000;
// Taken from the constant under test, so the boundary cases move along with it.
constexpr std::int64_t kBackOff = kFailedDeployBackOff.count();

// Sample project `n` (odd: server, even: static), changed by `edit` on its JSON.
records::Project project(int n, const std::function<void(Json&)>& edit = {}) {
  // The edit is applied before validation, so a changed project is still one that validation
  // accepts.
  Json json = testing::sampleProjectJson(n);
  if (edit) edit(json);
  return records::Project::validate(json);
}

// Takes over the project's configuration, so the record matches that project as long as the commit
// does too. Cases make a difference by varying one of the two.
records::DeploymentRecord recordOf(const records::Project& project, const std::string& commitSha) {
  records::DeploymentRecord record{commitSha, project.config, std::nullopt, "/releases/" + commitSha, std::nullopt};
  // Only a server project gets a handle. Its numbers have no bearing on the plan, which learns
  // from the alive set whether the process runs.
  if (!project.config.isStatic()) record.process = records::ProcessHandle{4242, 1'700'000'000'000};
  return record;
}

// One line per action: "<kind> <project name or id>", and "@<commit>" for a deploy.
std::vector<std::string> describe(const std::vector<ReconcileAction>& actions) {
  std::vector<std::string> lines;
  for (const ReconcileAction& action : actions) {
    std::string line(action.kind());
    if (const auto* deploy = std::get_if<DeployAction>(&action.detail)) {
      line += " " + deploy->project.name + "@" + deploy->commitSha;
    } else if (const auto* restart = std::get_if<RestartAction>(&action.detail)) {
      line += " " + restart->project.name;
    } else {
      // A teardown carries no project, so its line shows the id.
      line += " " + action.key();
    }
    lines.push_back(line);
  }
  return lines;
}

struct Case {
  const char* name;
  // A function, so each input is built when its case runs and cases cannot affect one another.
  std::function<PlanInput()> input;
  std::vector<std::string> expected;
};

// These constants must stay above the case table: its expected lines read their ids while the
// table is initialized, and within one source file that happens in order of definition.
const records::Project kServer = project(1);
const records::Project kStatic = project(2);
const records::Project kOther = project(3);
const records::Project kDisabled = project(5, [](Json& json) { json["config"]["enabled"] = false; });

// Leaves records, heads, failures and the alive set empty; a case adds just what it is about. An
// untouched input therefore counts every process as dead.
PlanInput with(std::vector<records::Project> desired) {
  PlanInput input;
  input.desired = std::move(desired);
  input.now = kNow;
  return input;
}

// A failed deploy of the server project's head "b" with its configuration, `age` ms ago; the
// recorded release "a" runs.
PlanInput failedAgo(std::int64_t age) {
  PlanInput input = with({kServer});
  input.deployments[kServer.id] = recordOf(kServer, "a");
  input.alive = {kServer.id};
  input.remoteHeads[kServer.id] = "b";
  // Planning subtracts failedAt from now and gets back exactly age. With the back-off of 600000
  // ms, an age of 599999 is held and 600000 is not.
  input.failed[kServer.id] = FailedDeploy{"b", kServer.config, kNow - age};
  return input;
}

const Case kCases[] = {
    {"nothing assigned, nothing recorded", [] { return with({}); }, {}},
    {"new project with a head is deployed",
     [] {
       PlanInput input = with({kServer});
       input.remoteHeads[kServer.id] = "a";
       return input;
     },
     {"deploy project-1@a"}},
    {"no head and no record: no action",
     [] {
       // Without a head or a record there is no commit to aim at, for a server project as little
       // as for a static one.
       return with({kServer, kStatic});
     },
     {}},
    {"empty assignments tear down every record in record order",
     [] {
       PlanInput input = with({});
       // Recorded with project 3 ahead of project 1, so the expected order can come only from the
       // records.
       input.deployments[kOther.id] = recordOf(kOther, "c");
       input.deployments[kServer.id] = recordOf(kServer, "a");
       return input;
     },
     {"teardown " + kOther.id, "teardown " + kServer.id}},
    {"disabled project with a record is torn down, without one it gets nothing",
     [] {
       PlanInput input = with({kDisabled, project(7, [](Json& json) { json["config"]["enabled"] = false; })});
       input.deployments[kDisabled.id] = recordOf(kDisabled, "a");
       // Even a new head does not lead to a deploy: a disabled project is skipped before the heads
       // are looked at.
       input.remoteHeads[kDisabled.id] = "b";
       return input;
     },
     {"teardown " + kDisabled.id}},
    {"head equal to the record, process alive: no action",
     [] {
       PlanInput input = with({kServer});
       input.deployments[kServer.id] = recordOf(kServer, "a");
       input.remoteHeads[kServer.id] = "a";
       // The one difference from the next case, where the id is missing from the alive set and a
       // restart follows.
       input.alive.insert(kServer.id);
       return input;
     },
     {}},
    {"head equal to the record, process dead: restart",
     [] {
       PlanInput input = with({kServer});
       input.deployments[kServer.id] = recordOf(kServer, "a");
       input.remoteHeads[kServer.id] = "a";
       return input;
     },
     {"restart project-1"}},
    {"static record that matches is never restarted",
     [] {
       PlanInput input = with({kStatic});
       records::DeploymentRecord record = recordOf(kStatic, "a");
       // The handle is set on purpose and its process is not alive, so the static configuration is
       // the one thing that prevents a restart.
       record.process = records::ProcessHandle{99, 1};
       input.deployments[kStatic.id] = record;
       input.remoteHeads[kStatic.id] = "a";
       return input;
     },
     {}},
    {"new head is deployed",
     [] {
       PlanInput input = with({kServer});
       input.deployments[kServer.id] = recordOf(kServer, "a");
       input.remoteHeads[kServer.id] = "b";
       // The old release is running, which does not hold back a deploy of the new head.
       input.alive.insert(kServer.id);
       return input;
     },
     {"deploy project-1@b"}},
    {"commit texts compare exactly",
     [] {
       PlanInput input = with({kServer});
       input.deployments[kServer.id] = recordOf(kServer, "abc");
       // Differs from the record only in letter case, which is enough for a deploy.
       input.remoteHeads[kServer.id] = "ABC";
       input.alive.insert(kServer.id);
       return input;
     },
     {"deploy project-1@ABC"}},
    {"without a head the recorded commit stays: restart when dead",
     [] {
       // No head is known, so the target falls back to the recorded commit and matches it; the
       // empty alive set then leads to a restart.
       PlanInput input = with({kServer});
       input.deployments[kServer.id] = recordOf(kServer, "a");
       return input;
     },
     {"restart project-1"}},
    {"without a head a changed configuration deploys the recorded commit",
     [] {
       // Has the id of kServer but another build script, so the record made from kServer no longer
       // matches and its commit is built again.
       const records::Project changed = project(1, [](Json& json) { json["config"]["buildScript"] = "make"; });
       PlanInput input = with({changed});
       input.deployments[kServer.id] = recordOf(kServer, "a");
       input.alive.insert(kServer.id);
       return input;
     },
     {"deploy project-1@a"}},
    {"domain order and letter case are part of the configuration",
     [] {
       const records::Project reordered = project(1, [](Json& json) {
         json["config"]["domains"] = {"www.app1.example.com", "app1.example.com"};
       });
       const records::Project upper = project(3, [](Json& json) {
         json["config"]["domains"] = {"App3.example.com", "www.app3.example.com"};
       });
       // Heads are left out and both processes run, so the domains alone cause the two deploys.
       PlanInput input = with({reordered, upper});
       input.deployments[kServer.id] = recordOf(kServer, "a");
       input.deployments[kOther.id] = recordOf(kOther, "c");
       input.alive = {kServer.id, kOther.id};
       return input;
     },
     {"deploy project-1@a", "deploy project-3@c"}},
    {"a failed deploy of the same target is skipped just before the back-off ends",
     [] { return failedAgo(kBackOff - 1); },
     {}},
    {"a failed deploy of the same target is planned again when exactly the back-off has passed",
     [] { return failedAgo(kBackOff); },
     {"deploy project-1@b"}},
    {"during the back-off the recorded release is restarted when its process is dead",
     [] {
       // An age of 0 is well inside the back-off, so the head "b" is held and the recorded "a" has
       // to be brought up.
       PlanInput input = failedAgo(0);
       input.alive.clear();
       return input;
     },
     {"restart project-1"}},
    {"during the back-off a recorded static site needs nothing",
     [] {
       PlanInput input = with({kStatic});
       input.deployments[kStatic.id] = recordOf(kStatic, "s");
       input.remoteHeads[kStatic.id] = "t";
       // The failed target equals the current one, so the deploy is held. The site already on
       // record has no process to restart.
       input.failed[kStatic.id] = FailedDeploy{"t", kStatic.config, kNow};
       return input;
     },
     {}},
    {"a failed commit followed by a new head deploys the new head",
     [] {
       PlanInput input = failedAgo(1);
       // The remembered failure is for "b", so the back-off does not cover "c" although it is only
       // 1 ms old.
       input.remoteHeads[kServer.id] = "c";
       return input;
     },
     {"deploy project-1@c"}},
    {"a failed target with a changed configuration is deployed",
     [] {
       PlanInput input = failedAgo(1);
       // The commit is still the failed "b", but the install script differs from the one that
       // failed, which makes it a new target.
       input.desired = {project(1, [](Json& json) { json["config"]["installScript"] = "npm install"; })};
       return input;
     },
     {"deploy project-1@b"}},
    {"a failed deploy of a project without a record backs off as well",
     [] {
       PlanInput input = with({kServer});
       input.remoteHeads[kServer.id] = "a";
       // Failed 5 ms ago. With no record there is also nothing to restart, so the plan stays
       // empty.
       input.failed[kServer.id] = FailedDeploy{"a", kServer.config, kNow - 5};
       return input;
     },
     {}},
    {"a repeated id: the later project in the earlier place",
     [] {
       // Shares its id with kServer, so it takes over the first place and the project listed
       // second stays second.
       const records::Project renamed = project(1, [](Json& json) { json["name"] = "renamed"; });
       PlanInput input = with({kServer, kOther, renamed});
       input.remoteHeads[kServer.id] = "a";
       input.remoteHeads[kOther.id] = "c";
       return input;
     },
     {"deploy renamed@a", "deploy project-3@c"}},
    {"a repeated id that is disabled leaves the enabled one",
     [] {
       const records::Project off = project(1, [](Json& json) { json["config"]["enabled"] = false; });
       // The disabled copy comes last and would win if it counted as a repeat, but it is skipped
       // before ids are compared.
       PlanInput input = with({kServer, off});
       input.remoteHeads[kServer.id] = "a";
       return input;
     },
     {"deploy project-1@a"}},
    {"teardowns first in record order, then the assigned projects in their order",
     [] {
       PlanInput input = with({kOther, kStatic, kServer});
       input.deployments[kServer.id] = recordOf(kServer, "a");
       // Recorded as gone-2 before gone-1, so sorting by name would give a different result.
       input.deployments["gone-2"] = recordOf(kOther, "x");
       input.deployments["gone-1"] = recordOf(kOther, "y");
       input.deployments[kStatic.id] = recordOf(kStatic, "s");
       // Project 3 has a head and no record, project 2 has a head that differs from its record,
       // and project 1 has no head and a dead process: deploy, deploy, restart.
       input.remoteHeads = {{kOther.id, "c"}, {kStatic.id, "t"}};
       return input;
     },
     {"teardown gone-2", "teardown gone-1", "deploy project-3@c", "deploy project-2@t", "restart project-1"}},
};

// Compares the complete list for every case, so an extra action fails as well as a missing or
// misplaced one.
TEST(PlanActionsTest, FollowsThePlanningRules) {
  for (const Case& c : kCases) {
    EXPECT_THAT(describe(planActions(c.input())), ::testing::ElementsAreArray(c.expected)) << c.name;
  }
}

// The description lines show neither the record nor the whole project, so the actions are compared
// here in full.
TEST(PlanActionsTest, ActionsCarryTheirRecordProjectAndKey) {
  // No heads are given, so the changed directory alone turns the third action into a deploy of the
  // recorded commit "c".
  const records::Project changed = project(3, [](Json& json) { json["config"]["cwd"] = "web"; });
  PlanInput input = with({kServer, changed});
  input.deployments["gone"] = recordOf(kStatic, "x");
  input.deployments[kServer.id] = recordOf(kServer, "a");
  input.deployments[kOther.id] = recordOf(kOther, "c");

  const std::vector<ReconcileAction> actions = planActions(input);

  // Ends the test on a wrong count, because the lines below index into the list.
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0], (ReconcileAction{TeardownAction{"gone"}}));
  EXPECT_EQ(actions[0].key(), "gone");
  EXPECT_EQ(actions[1], (ReconcileAction{RestartAction{recordOf(kServer, "a"), kServer}}));
  EXPECT_EQ(actions[1].key(), kServer.id);
  // The deploy must carry the project as now assigned, not the configuration from the record.
  EXPECT_EQ(actions[2], (ReconcileAction{DeployAction{"c", changed}}));
  EXPECT_EQ(actions[2].key(), kOther.id);
}

// Varies one part at a time: equal in both, another commit, then another server's configuration
// and a static one under the same commit.
TEST(PlanActionsTest, SameTargetComparesCommitsAndConfigurationsStructurally) {
  EXPECT_TRUE(sameTarget("a", kServer.config, "a", kServer.config));
  EXPECT_FALSE(sameTarget("a", kServer.config, "b", kServer.config));
  EXPECT_FALSE(sameTarget("a", kServer.config, "a", kOther.config));
  EXPECT_FALSE(sameTarget("a", kServer.config, "a", kStatic.config));
}

// Sample project `n` in the repository `repo` of connection `connection`, on `branch`.
records::Project inRepository(int n, const std::string& repo, const std::string& branch,
                              const std::string& connection = "c1", const std::function<void(Json&)>& edit = {}) {
  return project(n, [&](Json& json) {
    json["repoName"] = repo;
    // "c1" selects the first connection id and any other text the second, so tests name a
    // connection without spelling out an id.
    json["connectionId"] = testing::sampleUuid(connection == "c1" ? 1 : 2, 1);
    json["config"]["branch"] = branch;
    // Runs last, so a case can override what was set above as well as other fields.
    if (edit) edit(json);
  });
}

// One line per query: "<owner>/<repo>: <member names> [<branches>]".
std::vector<std::string> describe(const std::vector<RemoteQuery>& queries) {
  std::vector<std::string> lines;
  for (const RemoteQuery& query : queries) {
    // The front is there for each query from remoteQueries, which adds a member as soon as it
    // opens a query.
    std::string line = query.members.front().owner + "/" + query.members.front().repoName + ":";
    for (const auto& member : query.members) line += " " + member.name;
    line += " [";
    // Puts a space before each branch but the first, so the order of the branches is part of the
    // compared line.
    for (std::size_t i = 0; i < query.branches.size(); ++i) line += (i ? " " : "") + query.branches[i];
    lines.push_back(line + "]");
  }
  return lines;
}

// Counts queries as well as their contents: a repository split over two queries, or two
// repositories merged into one, changes the number of lines.
TEST(PlanActionsTest, ProjectsOfOneRepositoryShareOneRemoteQuery) {
  // Each edit changes a single field, so a case shows the effect of that field alone.
  const auto disabled = [](Json& json) { json["config"]["enabled"] = false; };
  const auto gitlab = [](Json& json) { json["provider"] = "gitlab"; };
  const auto otherOwner = [](Json& json) { json["owner"] = "umbrella"; };
  struct QueryCase {
    const char* name;
    std::vector<records::Project> projects;
    std::vector<std::string> expected;
  };
  // In the third case projects 1, 3 and 4 share repository a with the branches main, next and
  // main, which gives one query for main and next. In the fourth the disabled project 1 neither
  // opens the query nor adds its branch, and repository b is not asked at all.
  const std::vector<QueryCase> cases{
      {"nothing assigned", {}, {}},
      {"one repository per project",
       {inRepository(1, "a", "main"), inRepository(2, "b", "main")},
       {"acme/a: project-1 [main]", "acme/b: project-2 [main]"}},
      {"branches of one repository in one query, each once, in the members' order",
       {inRepository(1, "a", "main"), inRepository(2, "b", "main"), inRepository(3, "a", "next"),
        inRepository(4, "a", "main")},
       {"acme/a: project-1 project-3 project-4 [main next]", "acme/b: project-2 [main]"}},
      {"disabled projects are not asked for",
       {inRepository(1, "a", "main", "c1", disabled), inRepository(2, "a", "next"),
        inRepository(3, "b", "x", "c1", disabled)},
       {"acme/a: project-2 [next]"}},
      {"another connection, provider or owner is another repository",
       {inRepository(1, "a", "main"), inRepository(2, "a", "main", "c2"), inRepository(3, "a", "main", "c1", gitlab),
        inRepository(4, "a", "main", "c1", otherOwner)},
       {"acme/a: project-1 [main]", "acme/a: project-2 [main]", "acme/a: project-3 [main]",
        "umbrella/a: project-4 [main]"}},
  };
  for (const QueryCase& each : cases) {
    EXPECT_EQ(describe(remoteQueries(each.projects)), each.expected) << each.name;
  }
}

}  // namespace
}  // namespace cairnfield::deploy
