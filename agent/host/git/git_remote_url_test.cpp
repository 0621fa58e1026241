/*
 * Checks the finished remote URLs for both providers and the failure on an unusable base. Each
 * case builds a project record, resolves it against a base URL and compares the complete text,
 * which also shows that no password is present.
 */
#include "agent/host/git/git_remote_url.hpp"

#include "tests/support/sample_records.hpp"

#include <gtest/gtest.h>

namespace cairnfield::git {
namespace {

// Starts from the sample project and overrides just the fields that shape the URL; validate then
// turns the JSON into a record.
records::Project project(const std::string& provider, const std::string& owner, const std::string& repoName) {
  Json json = testing::sampleProjectJson(1);
  json["provider"] = provider;
  json["owner"] = owner;
  json["repoName"] = repoName;
  return records::Project::validate(json);
}

TEST(GitRemoteUrlTest, ProviderUserNameWithoutPassword) {
  struct Case {
    const char* provider;
    const char* owner;
    const char* repoName;
    const char* baseUrl;
    const char* expected;
  };
  // Bases with and without a final slash give the same result, a path in the base is kept, the
  // host becomes lower case, and a space and a non-ASCII letter are percent-encoded.
  const Case cases[] = {
      {"github", "acme", "site", "https://github.com", "https://x-access-token@github.com/acme/site.git"},
      {"github", "acme", "site", "https://github.com/", "https://x-access-token@github.com/acme/site.git"},
      {"gitlab", "group", "app", "https://gitlab.example.com", "https://oauth2@gitlab.example.com/group/app.git"},
      {"github", "acme", "site", "http://127.0.0.1:8080/git", "http://x-access-token@127.0.0.1:8080/git/acme/site.git"},
      {"github", "acme", "site", "http://127.0.0.1:8080/git/",
       "http://x-access-token@127.0.0.1:8080/git/acme/site.git"},
      {"github", "acme", "my site\u00e9", "https://GitHub.com",
       "https://x-access-token@github.com/acme/my%20site%C3%A9.git"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baseUrl);
    EXPECT_EQ(authenticatedRemoteUrl(project(c.provider, c.owner, c.repoName), c.baseUrl), c.expected);
  }
  EXPECT_THROW(authenticatedRemoteUrl(project("github", "acme", "site"), "not a url"), std::invalid_argument);
}

}  // namespace
}  // namespace cairnfield::git
