#pragma once
// A code host for tests: bare repositories served over smart HTTP to the Git tokens of a fake
// deployment service, which hands out this host's base address with every token.

#include "tests/support/fake_service.hpp"
#include "tests/support/git_http_server.hpp"
#include "tests/support/git_repos.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <map>
#include <string>

#include "agent/records/project.hpp"

namespace cairnfield::testing {

class GitHost {
 public:
  // Repositories under `root`; the service and the server listen on 127.0.0.1 on `executor`.
  GitHost(const boost::asio::any_io_executor& executor, const std::filesystem::path& root);
  GitHost(const GitHost&) = delete;
  GitHost& operator=(const GitHost&) = delete;

  // Creates the repository "<owner>/<repoName>.git" and assigns a project of it to the machine
  // at the service; returns the validated project. The server accepts the provider's user name
  // for it ("github": x-access-token, "gitlab": oauth2) with a valid token of the service.
  records::Project addProject(const std::string& owner, const std::string& repoName,
                              const std::string& provider = "github");

  FakeService service;
  GitRepos repos;
  GitHttpServer server;

 private:
  Json projects_ = Json::array();
  // The user name that each repository accepts, by its path prefix "/<owner>/<repoName>.git/".
  std::map<std::string, std::string> userNames_;
};

}  // namespace cairnfield::testing
