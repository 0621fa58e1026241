/*
 * Calls the fake service over loopback HTTP with the agent's own request code. Each test creates
 * the service inside a coroutine that runLoop() runs, because the service needs the loop's
 * executor, and gathers plain values there. The expectations run after the loop has ended, when
 * the service no longer exists. One test follows the tokens from registration to a Git token, the
 * other sends tokens to routes that do not take them.
 */
#include "tests/support/fake_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "agent/http/http_error.hpp"
#include "agent/http/request_json.hpp"
#include "agent/records/agent_records.hpp"
#include "agent/records/git_token.hpp"
#include "agent/records/heartbeat_records.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/sample_records.hpp"

namespace cairnfield::testing {
namespace {

namespace asio = boost::asio;

// Takes any string as the token, so a test can also send one of the wrong kind or one that was
// never issued.
RequestJsonOptions post(const std::string& token, const Json& body) {
  RequestJsonOptions options;
  options.method = "POST";
  options.headers = {{"authorization", "Bearer " + token}};
  options.body = toCompactText(body);
  return options;
}

// The status of the refusal that the request meets, 0 when it succeeds.
asio::awaitable<int> refusalStatus(std::string url, RequestJsonOptions options) {
  // Only an HttpError is turned into a number. Any other failure passes through, so it cannot be
  // mistaken for a refusal or a success.
  try {
    co_await requestJsonValue(std::move(url), std::move(options));
  } catch (const HttpError& error) {
    co_return error.status();
  }
  co_return 0;
}

// Registration, heartbeat and Git token answer with records that the agent's validators accept,
// each with the token it issued.
TEST(FakeServiceTest, AgentRoutesAnswerValidRecords) {
  // Holds copies of all that the expectations need, since the service is a local of the coroutine
  // and is destroyed with it.
  struct Seen {
    records::RegisterReply registration;
    records::HeartbeatReply heartbeat;
    records::GitToken gitToken;
    std::string agentId;
    std::vector<std::string> agentTokens;
    std::vector<std::string> gitTokens;
    std::vector<Json> heartbeats;
  };
  const Seen seen = runLoop([](asio::io_context& loop) -> asio::awaitable<Seen> {
    FakeService service(loop.get_executor());
    // Two objects in braces make a JSON array; braces would make an object only if each element
    // were a pair starting with a string.
    const Json projects = {sampleProjectJson(1), sampleProjectJson(2)};
    service.setProjects(projects);
    service.setGitBaseUrl("http://127.0.0.1:1/git");
    Seen seen;

    const Json registration = {{"arch", "x64"}, {"name", "build-box"}, {"os", "linux"}, {"version", "0.0.0"}};
    // A session issued directly takes the place of the device sign-in, which this test leaves out.
    RequestJsonOptions registerOptions = post(service.issueSession(), registration);
    seen.registration = co_await requestJson<records::RegisterReply>(service.baseUrl() + "/api/cli/register",
                                                                     std::move(registerOptions));
    const Json beat = {{"arch", "x64"}, {"os", "linux"}};
    // Uses the token from the registration reply rather than issueAgentToken(), so the heartbeat
    // also shows that the token handed out is accepted.
    RequestJsonOptions heartbeatOptions = post(seen.registration.token, beat);
    seen.heartbeat = co_await requestJson<records::HeartbeatReply>(service.baseUrl() + "/api/cli/heartbeat",
                                                                   std::move(heartbeatOptions));
    const Json tokenRequest = {{"projectId", projects[0]["id"]}};
    RequestJsonOptions gitOptions = post(seen.registration.token, tokenRequest);
    seen.gitToken =
        co_await requestJson<records::GitToken>(service.baseUrl() + "/api/cli/git/token", std::move(gitOptions));
    seen.agentId = service.agentId();
    seen.agentTokens = service.agentTokens();
    seen.gitTokens = service.gitTokens();
    seen.heartbeats = service.heartbeats();
    co_return seen;
  });

  EXPECT_EQ(seen.registration.agent.id, seen.agentId);
  EXPECT_EQ(seen.registration.agent.name, "build-box");
  // Comparing the whole list also shows that the heartbeat and Git token calls issued no further
  // agent token.
  EXPECT_EQ(seen.agentTokens, std::vector<std::string>{seen.registration.token});
  EXPECT_EQ(seen.heartbeat.agentId, seen.agentId);
  EXPECT_EQ(seen.heartbeat.projects.size(), 2u);
  // The body is expected exactly as sent, with no fields added by validation.
  EXPECT_EQ(seen.heartbeats, (std::vector<Json>{{{"arch", "x64"}, {"os", "linux"}}}));
  EXPECT_EQ(seen.gitToken.baseUrl, "http://127.0.0.1:1/git");
  EXPECT_EQ(seen.gitTokens, std::vector<std::string>{seen.gitToken.token});
}

// Session routes take only access tokens, agent routes only agent tokens; others get 401.
TEST(FakeServiceTest, RefusesTokensItDidNotIssueForTheRoute) {
  const std::vector<int> statuses = runLoop([](asio::io_context& loop) -> asio::awaitable<std::vector<int>> {
    FakeService service(loop.get_executor());
    // Json::array is spelled out because braces around a single Json value may be read as a copy
    // of that value instead of a list of one.
    service.setProjects(Json::array({sampleProjectJson(1)}));
    const std::string session = service.issueSession();
    const std::string agent = service.issueAgentToken();
    const Json registration = {{"arch", "x64"}, {"name", "box"}, {"os", "linux"}};
    const Json tokenRequest = {{"projectId", sampleProjectJson(1)["id"]}};
    // Well formed but not in the project list, so the request gets past the token and body checks
    // and fails on the assignment.
    const Json unassigned = {{"projectId", sampleUuid(99)}};
    std::vector<int> statuses;
    // Both tokens are known to the service; this call and the next swap them, so the refusals come
    // from the route's choice of list.
    statuses.push_back(co_await refusalStatus(service.baseUrl() + "/api/cli/register", post(agent, registration)));
    statuses.push_back(co_await refusalStatus(service.baseUrl() + "/api/cli/heartbeat", post(session, Json::object())));
    statuses.push_back(co_await refusalStatus(service.baseUrl() + "/api/cli/git/token", post("x", tokenRequest)));
    statuses.push_back(co_await refusalStatus(service.baseUrl() + "/api/cli/git/token", post(agent, unassigned)));
    // The agent token that registration refused succeeds here, which shows that the 401 was about
    // the route and not the token.
    statuses.push_back(co_await refusalStatus(service.baseUrl() + "/api/cli/heartbeat", post(agent, Json::object())));
    co_return statuses;
  });
  // In the order of the calls: three wrong tokens, a project that is not assigned, and a success.
  EXPECT_EQ(statuses, (std::vector<int>{401, 401, 401, 404, 0}));
}

}  // namespace
}  // namespace cairnfield::testing
