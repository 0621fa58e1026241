#pragma once
// What a child takes on itself before its program runs, so that the program and everything it
// starts keep it: a Landlock ruleset and an OOM score. The child applies both between its start
// and the exec, with no process in between.

#include "agent/base/unique_fd.hpp"

#include <memory>
#include <optional>

namespace cairnfield::exec {

struct ChildRestrictions {
  // A Landlock ruleset built by the agent (its descriptor), shared by every start it serves. The
  // child sets no_new_privs and enforces the ruleset on itself; a child that cannot fails to start.
  std::shared_ptr<const UniqueFd> ruleset;
  // Written to the child's /proc/self/oom_score_adj (-1000 to 1000); raising it needs no
  // privilege. Best effort: a system without /proc leaves the score as it is.
  std::optional<int> oomScoreAdj;
};

}  // namespace cairnfield::exec
