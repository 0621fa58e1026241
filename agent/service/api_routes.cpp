/*
 * Builds the paths, with their queries, that callers hand to the client for resolving. Each
 * function returns a new string that starts with "/" and names no host. Most values pass through
 * encodeComponent, while the project id of cliAgents and the provider of connectGitProvider are
 * inserted as they are.
 */
#include "agent/service/api_routes.hpp"

#include "agent/url/url.hpp"

namespace cairnfield::apiRoutes {

// The URL standard's component set leaves exactly the URI-component characters unencoded.
std::string encodeComponent(std::string_view value) { return url::percentEncode(value, url::EncodeSet::component); }

std::string cliAgents(std::optional<std::string_view> projectId) {
  std::string path = "/api/cli-agents";
  // No id leaves the query off, whereas an empty id still yields "?$projectId=".
  if (projectId) path.append("?$projectId=").append(*projectId);
  return path;
}

std::string cliGitToken() { return "/api/cli/git/token"; }
std::string cliHeartbeat() { return "/api/cli/heartbeat"; }
std::string cliRegister() { return "/api/cli/register"; }

std::string connectGitProvider(std::string_view provider) {
  return "/api/git/connect?provider=" + std::string(provider);
}

std::string createProject() { return "/api/projects/create"; }

std::string frameworkDetection(std::string_view connectionId, std::string_view owner, std::string_view repo) {
  // Encoding each value on its own keeps its "&" and "=" from splitting the query: "ow&ner"
  // becomes "ow%26ner".
  return "/api/framework-detection/detect?connectionId=" + encodeComponent(connectionId) +
         "&owner=" + encodeComponent(owner) + "&repo=" + encodeComponent(repo);
}

std::string listRepos(std::string_view connectionId) {
  return "/api/git/repositories?connectionId=" + encodeComponent(connectionId);
}

// An id with a slash stays one path segment: "p/1" gives "/api/projects/p%2F1".
std::string project(std::string_view projectId) { return "/api/projects/" + encodeComponent(projectId); }

// project() has already encoded the id; encoding the result again would turn "%20" into "%2520".
std::string projectCliAgents(std::string_view projectId) { return project(projectId) + "/cli-agents"; }

std::string projectConfig(std::string_view projectId) { return project(projectId); }

std::string repoFile(std::string_view connectionId, std::string_view owner, std::string_view repo,
                     std::string_view path) {
  // The file path is a query value here, so its slashes are escaped too: "src/a.ts" becomes
  // "src%2Fa.ts".
  return "/api/git/repositories/file?connectionId=" + encodeComponent(connectionId) +
         "&owner=" + encodeComponent(owner) + "&repo=" + encodeComponent(repo) + "&path=" + encodeComponent(path);
}

std::string repoTree(std::string_view connectionId, std::string_view owner, std::string_view repo) {
  return "/api/git/repositories/tree?connectionId=" + encodeComponent(connectionId) +
         "&owner=" + encodeComponent(owner) + "&repo=" + encodeComponent(repo);
}

}  // namespace cairnfield::apiRoutes
