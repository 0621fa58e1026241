#pragma once
// The address of a project's repository on its code host, with the provider's user name and
// without any password: the token reaches Git only through the askpass script.

#include "agent/records/enumerations.hpp"
#include "agent/records/project.hpp"

#include <string>
#include <string_view>

namespace cairnfield::git {

// The user name under which a provider accepts access tokens: "x-access-token" for github,
// "oauth2" for gitlab.
std::string_view providerUserName(records::GitProvider provider);

// "<owner>/<repoName>.git" resolved as a URL against `baseUrl` (a "/" appended unless it ends
// with one), with the provider's user name set. Throws std::invalid_argument when `baseUrl` is no
// URL.
std::string authenticatedRemoteUrl(const records::Project& project, std::string_view baseUrl);

}  // namespace cairnfield::git
