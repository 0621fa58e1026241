/*
 * Builds the remote address by resolving the repository path against the base URL and then setting
 * the provider's user name on the result.
 */
#include "agent/host/git/git_remote_url.hpp"

#include "agent/url/url.hpp"

#include <stdexcept>

namespace cairnfield::git {

std::string_view providerUserName(records::GitProvider provider) {
  switch (provider) {
    case records::GitProvider::github:
      return "x-access-token";
    case records::GitProvider::gitlab:
      return "oauth2";
  }
  throw std::invalid_argument("unknown git provider");
}

std::string authenticatedRemoteUrl(const records::Project& project, std::string_view baseUrl) {
  std::string base(baseUrl);
  if (!base.ends_with('/')) base += '/';
  const auto parsedBase = url::parse(base);
  if (!parsedBase) throw std::invalid_argument("Invalid git base URL: " + base);
  auto remote = url::parse(project.owner + "/" + project.repoName + ".git", &*parsedBase);
  if (!remote) throw std::invalid_argument("Invalid git remote URL for " + project.owner + "/" + project.repoName);
  remote->setUsername(providerUserName(project.provider));
  return remote->href();
}

}  // namespace cairnfield::git
