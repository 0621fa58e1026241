/*
 * Compares the route builders' results with literal paths, then checks the encoder on its own. The
 * inputs contain characters with a meaning in URLs, so a value that loses or gains encoding
 * changes the result.
 */
#include "agent/service/api_routes.hpp"

#include <gtest/gtest.h>

namespace cairnfield {
namespace {

TEST(ApiRoutes, BuildsEveryPathWithItsEncoding) {
  struct Case {
    // Owns its text, since the builders return temporaries that end with the initializer.
    std::string actual;
    const char* expected;
  };
  // Spaces show the difference: cliAgents and connectGitProvider keep them, projectCliAgents
  // writes "%20". The "ä" is two UTF-8 bytes and so becomes two escapes, "%C3%A4".
  const Case cases[] = {
      {apiRoutes::cliAgents(), "/api/cli-agents"},
      {apiRoutes::cliAgents("a b"), "/api/cli-agents?$projectId=a b"},
      {apiRoutes::cliGitToken(), "/api/cli/git/token"},
      {apiRoutes::cliHeartbeat(), "/api/cli/heartbeat"},
      {apiRoutes::cliRegister(), "/api/cli/register"},
      {apiRoutes::connectGitProvider("git lab"), "/api/git/connect?provider=git lab"},
      {apiRoutes::createProject(), "/api/projects/create"},
      {apiRoutes::frameworkDetection("c/1", "ow&ner", "re=po"),
       "/api/framework-detection/detect?connectionId=c%2F1&owner=ow%26ner&repo=re%3Dpo"},
      {apiRoutes::listRepos("id?x"), "/api/git/repositories?connectionId=id%3Fx"},
      {apiRoutes::project("p/1"), "/api/projects/p%2F1"},
      {apiRoutes::projectCliAgents("p 1"), "/api/projects/p%201/cli-agents"},
      {apiRoutes::projectConfig("p#1"), "/api/projects/p%231"},
      {apiRoutes::repoFile("c", "o", "r", "src/ä.ts"),
       "/api/git/repositories/file?connectionId=c&owner=o&repo=r&path=src%2F%C3%A4.ts"},
      {apiRoutes::repoTree("c", "o", "r+s"), "/api/git/repositories/tree?connectionId=c&owner=o&repo=r%2Bs"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
  // Exactly the URI-component characters stay as they are.
  EXPECT_EQ(apiRoutes::encodeComponent("AZaz09-_.!~*'()"), "AZaz09-_.!~*'()");
  // The input ends in a space, which accounts for the final "%20".
  EXPECT_EQ(apiRoutes::encodeComponent("\"#$%&+,/:;<=>?@[\\]^`{|} "),
            "%22%23%24%25%26%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D%20");
}

}  // namespace
}  // namespace cairnfield
