#pragma once
// The development service's web pages: plain HTML with a little CSS, every value escaped.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "devservice/projects_file.hpp"
#include "devservice/service_state.hpp"

namespace cairnfield::devservice {

// `text` with &, <, >, " and ' written as character references.
std::string htmlEscaped(std::string_view text);

// The page that asks the user to approve a device: the user code, and a form that posts
// `userCode` and `formToken` with the decision "approve" or "deny" to "/device".
std::string approvalPage(std::string_view userCode, std::string_view formToken);
// The page after the decision (approved: true) or for a code that is unknown, used or expired.
std::string decisionPage(bool approved, std::string_view userCode);
std::string unknownCodePage(std::string_view userCode);

// The status page: every registered machine with its last heartbeat, and the projects
// assigned to all of them. A machine counts as online when it beat within `onlineWindow`.
std::string statusPage(const std::vector<AgentEntry>& agents, const std::vector<DevProject>& projects,
                       std::string_view projectsFile, std::chrono::milliseconds onlineWindow);

}  // namespace cairnfield::devservice
