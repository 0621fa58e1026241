/*
 * Checks how the client resolves routes, which token a call carries, and how missing or expired
 * logins end. The fixture gives each test its own state directory, which the tests fill through
 * the save functions before the client reads it. Calls that need a reply run against a local test
 * server inside runLoop, and a captured console shows what was logged.
 */
#include "agent/service/api_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "agent/base/process_exit.hpp"
#include "agent/log/console.hpp"
#include "agent/records/heartbeat_records.hpp"
#include "agent/state/credentials.hpp"
#include "tests/support/capture_console.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/temp_dir.hpp"

namespace cairnfield {
namespace {

namespace asio = boost::asio;
using testing::HttpTestServer;
using testing::Reply;

BuildSettings settingsFor(std::string base) {
  BuildSettings settings;
  settings.authBaseUrl = std::move(base);
  return settings;
}

class ApiClientTest : public ::testing::Test {
 protected:
  // Must stay declared before paths: members are initialized in declaration order, and paths is
  // built from home.path().
  testing::TempDir home;
  StatePaths paths{home.path()};
};

TEST_F(ApiClientTest, RoutesResolveAgainstTheBaseHostOnly) {
  asio::io_context loop;
  testing::CaptureConsole console(loop);
  ApiClient client(settingsFor("https://service.example:8443/some/path?q=1#f"), paths, console.logger("cairnfield"));
  // The route starts with "/", so it replaces the base's path, and the base's query and fragment
  // drop out; the port 8443 stays.
  EXPECT_EQ(client.resolve("/api/cli/heartbeat"), "https://service.example:8443/api/cli/heartbeat");
}

TEST_F(ApiClientTest, AgentCallsCarryTheAgentTokenAndACompactBody) {
  saveAgentIdentity(paths, {"0f8fad5b-d9cb-469f-a165-70867728950e", "box", "agent-secret"});
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    HttpTestServer server(loop.get_executor());
    server.route("POST", "/api/cli/heartbeat",
                 Reply::json(R"({"agentId":"0f8fad5b-d9cb-469f-a165-70867728950e","projects":[]})"));
    testing::CaptureConsole console(loop);
    // The base has a path of its own, yet the request below must arrive at "/api/cli/heartbeat"
    // without "/base/path".
    ApiClient client(settingsFor(server.url("/base/path")), paths, console.logger("cairnfield"));
    ApiRequestOptions options;
    options.method = "POST";
    options.body = Json{{"arch", "x64"}, {"os", "linux"}};
    const auto reply = co_await client.apiRequest<records::HeartbeatReply>("/api/cli/heartbeat", options);
    EXPECT_TRUE(reply.projects.empty());
    const auto& request = server.requests().at(0);
    EXPECT_EQ(request.target, "/api/cli/heartbeat");
    EXPECT_EQ(request.header("authorization"), "Bearer agent-secret");
    EXPECT_EQ(request.body, R"({"arch":"x64","os":"linux"})");
    EXPECT_EQ(console.out() + console.err(), "") << "nothing is logged, least of all the token";
    server.stop();
  });
}

TEST_F(ApiClientTest, MissingOrExpiredCredentialsAreLoggedAndFatal) {
  // What the call logged, and the status of the fatal error it raised (0 when none).
  const auto call = [this](Auth auth) {
    asio::io_context loop;
    testing::CaptureConsole console(loop);
    // Nothing needs to listen at this address, because bearerToken reads stored state and sends no
    // request.
    ApiClient client(settingsFor("http://127.0.0.1:9"), paths, console.logger("cairnfield"));
    int status = 0;
    try {
      client.bearerToken(auth);
    } catch (const FatalError& fatal) {
      status = fatal.status();
    }
    // Status and log text are joined so that one comparison covers both, such as "1 [error] ...".
    return std::to_string(status) + " " + console.out() + console.err();
  };
  // These two checks need the still empty state directory, so they come before saveCredentials.
  EXPECT_EQ(call(Auth::agent), "1 [error] [cairnfield] not registered. run `cairnfield setup` first.\n");
  EXPECT_EQ(call(Auth::session), "1 [error] [cairnfield] not authenticated. run `cairnfield login` first.\n");
  // A date long past makes the stored session expired whenever the test runs.
  saveCredentials(paths, {"session-secret", "2001-01-01T00:00:00.000Z"});
  EXPECT_EQ(call(Auth::session), "1 [error] [cairnfield] session expired. run `cairnfield login` again.\n");
}

TEST(SessionExpiry, ComparesTheStoredTextWithNow) {
  EXPECT_TRUE(isSessionExpired("2001-01-01T00:00:00.000Z"));
  EXPECT_FALSE(isSessionExpired("2999-01-01T00:00:00.000Z"));
}

}  // namespace
}  // namespace cairnfield
