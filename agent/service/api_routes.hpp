#pragma once
// The paths of the service's routes. "Encoded" parameters are written as URI components.

#include <optional>
#include <string>
#include <string_view>

namespace cairnfield::apiRoutes {

// "/api/cli-agents", or with a project id "/api/cli-agents?$projectId=<id>" (the id unencoded).
std::string cliAgents(std::optional<std::string_view> projectId = std::nullopt);
std::string cliGitToken();
std::string cliHeartbeat();
std::string cliRegister();
// "/api/git/connect?provider=<provider>", the provider unencoded.
std::string connectGitProvider(std::string_view provider);
std::string createProject();
std::string frameworkDetection(std::string_view connectionId, std::string_view owner, std::string_view repo);
std::string listRepos(std::string_view connectionId);
std::string project(std::string_view projectId);
std::string projectCliAgents(std::string_view projectId);
std::string projectConfig(std::string_view projectId);
std::string repoFile(std::string_view connectionId, std::string_view owner, std::string_view repo,
                     std::string_view path);
std::string repoTree(std::string_view connectionId, std::string_view owner, std::string_view repo);

// Every character but the ASCII letters, digits and - _ . ! ~ * ' ( ) as per-cent escapes of its
// UTF-8 bytes.
std::string encodeComponent(std::string_view value);

}  // namespace cairnfield::apiRoutes
