/*
 * Joins a fake deployment service and a Git server so that the tokens issued by the one open the
 * repositories served by the other.
 */
#include "tests/support/git_host.hpp"

#include "tests/support/sample_records.hpp"

namespace cairnfield::testing {

// The callback reads userNames_, which is constructed after `server`, so it must not be called
// before this constructor has finished.
GitHost::GitHost(const boost::asio::any_io_executor& executor, const std::filesystem::path& root)
    : service(executor),
      repos(root),
      server(executor, root, [this](std::string_view path, std::string_view user, std::string_view password) {
        for (const auto& [prefix, userName] : userNames_) {
          // The prefix ends in a slash, so "/a/b.git/" does not match "/a/b.github/".
          if (path.starts_with(prefix)) return user == userName && service.acceptsGitToken(password);
        }
        return false;
      }) {
  service.setGitBaseUrl(server.baseUrl());
}

records::Project GitHost::addProject(const std::string& owner, const std::string& repoName,
                                     const std::string& provider) {
  // Gives 1, 3, 5 and so on: with two projects present, 2 * 2 + 1 = 5.
  const int n = static_cast<int>(projects_.size()) * 2 + 1;  // a server project
  Json project = sampleProjectJson(n);
  project["owner"] = owner;
  project["repoName"] = repoName;
  project["provider"] = provider;
  project["name"] = repoName;
  repos.create(owner + "/" + repoName + ".git");
  userNames_["/" + owner + "/" + repoName + ".git/"] = provider == "gitlab" ? "oauth2" : "x-access-token";
  projects_.push_back(project);
  service.setProjects(projects_);
  return records::Project::validate(project);
}

}  // namespace cairnfield::testing
