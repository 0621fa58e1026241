#include "agent/commands/setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "agent/base/files.hpp"
#include "agent/state/credentials.hpp"
#include "tests/support/capture_console.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/release_mirror.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

namespace cairnfield::cli {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeService;

// What one `setup` left behind.
struct SetupRun {
  std::optional<int> fatalStatus;  // the status of the FatalError that ended it, if one did
  std::string out;
  std::string err;
  std::vector<testing::RecordedRequest> serviceRequests;
  std::size_t deviceCodes = 0;
};

// Runs `setup` over `home` against a fake service and the release mirror, both prepared by
// `prepare`; the settings are the agent's, pointed at them.
SetupRun runSetup(const StatePaths& paths, const std::function<void(FakeService&, testing::ReleaseMirror&)>& prepare,
                  std::chrono::milliseconds registrationLimit = kRegistrationLimit) {
  SetupRun run;
  testing::runLoop(
      [&](asio::io_context& loop) -> asio::awaitable<void> {
        FakeService service(loop.get_executor());
        testing::ReleaseMirror mirror(loop.get_executor());
        service.setDeviceCodeTiming(900, 0);
        service.approve();
        prepare(service, mirror);
        testing::CaptureConsole console(loop);
        BuildSettings settings;
        settings.authBaseUrl = service.baseUrl();
        settings.caddyVersion = testing::ReleaseFiles::caddyVersion();
        settings.miseVersion = testing::ReleaseFiles::miseVersion();
        settings.caddyReleaseBase = mirror.caddyReleaseBase();
        settings.miseReleaseBase = mirror.miseReleaseBase();
        AgentServices services(loop.get_executor(), settings, paths, console.logger("cairnfield"),
                               console.logger("cli"), [](int) { ADD_FAILURE() << "no background task ends setup"; });
        try {
          co_await setupMachine(services, registrationLimit);
        } catch (const FatalError& fatal) {
          run.fatalStatus = fatal.status();
        }
        run.out = console.out();
        run.err = console.err();
        run.serviceRequests = service.server().requests();
        run.deviceCodes = service.deviceCodes().size();
      },
      120s);
  return run;
}

const testing::RecordedRequest* findRequest(const SetupRun& run, const std::string& path) {
  for (const auto& request : run.serviceRequests) {
    if (request.path() == path) return &request;
  }
  return nullptr;
}

TEST(SetupTest, InstallsTheToolsSignsInAndRegistersTheMachine) {
  testing::TempDir home;
  const StatePaths paths(home.path());
  std::string agentId;
  const SetupRun first = runSetup(paths, [&](FakeService& service, testing::ReleaseMirror&) { agentId = service.agentId(); });
  ASSERT_EQ(first.fatalStatus, std::nullopt) << first.err;
  EXPECT_TRUE(std::filesystem::exists(paths.stateDir() / "caddy" / "caddy"));
  EXPECT_TRUE(std::filesystem::exists(paths.stateDir() / "mise" / "bin" / "mise") ||
              std::filesystem::exists(paths.stateDir() / "mise" / "mise"));
  const auto* registration = findRequest(first, "/api/cli/register");
  ASSERT_NE(registration, nullptr);
  EXPECT_EQ(registration->body, Json({{"arch", "x64"}, {"name", machineHostName()}, {"os", "linux"}}).dump());
  const auto identity = loadAgentIdentity(paths);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->id, agentId);
  EXPECT_EQ(testing::modeOf(paths.stateDir() / "agent.json"), 0600u);
  EXPECT_THAT(first.out, HasSubstr("[success] [cairnfield] registered as "));
  EXPECT_THAT(first.out, HasSubstr(" (" + agentId + ")\n"));
  EXPECT_THAT(first.out + first.err, Not(HasSubstr(identity->token)));

  // Again on the registered machine: nothing downloaded, a new sign-in and a new identity.
  std::size_t downloads = 0;
  const SetupRun second = runSetup(paths, [&](FakeService&, testing::ReleaseMirror& mirror) {
    mirror.server().fallback([&](testing::RecordedRequest) -> asio::awaitable<testing::Reply> {
      ++downloads;
      co_return testing::Reply::text("", 404);
    });
  });
  ASSERT_EQ(second.fatalStatus, std::nullopt) << second.err;
  EXPECT_EQ(second.deviceCodes, 1u) << "the user signs in every time";
  EXPECT_EQ(downloads, 0u);
  const auto renewed = loadAgentIdentity(paths);
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->token, identity->token);
}

TEST(SetupTest, EachFailedStepIsNamedAndEndsSetup) {
  // No Caddy release: the user is never asked to sign in.
  {
    testing::TempDir home;
    const SetupRun run = runSetup(StatePaths(home.path()), [](FakeService&, testing::ReleaseMirror& mirror) {
      mirror.server().route("GET", "/releases/caddy/v" + testing::ReleaseFiles::caddyVersion() + "/" +
                                       testing::ReleaseFiles::caddyAsset(),
                            testing::Reply::text("gone", 404));
    });
    EXPECT_EQ(run.fatalStatus, 1);
    EXPECT_THAT(run.err, HasSubstr("[error] [cairnfield] failed to download caddy "));
    EXPECT_EQ(run.deviceCodes, 0u);
    EXPECT_EQ(findRequest(run, "/api/cli/register"), nullptr);
  }
  // A registration reply whose agent id is no version-4 UUID: agent.json is not written.
  {
    testing::TempDir home;
    const StatePaths paths(home.path());
    const SetupRun run = runSetup(paths, [](FakeService& service, testing::ReleaseMirror&) {
      const Json agent = {{"arch", "x64"},         {"createdOn", "2026-12-15T10:00:00.000Z"},
                          {"id", "agent-1"},       {"lastIp", nullptr},
                          {"lastSeenAt", "2026-12-15T10:00:00.000Z"}, {"name", "machine"},
                          {"online", true},        {"os", "linux"},
                          {"projectIds", Json::array()}, {"status", "active"}};
      service.server().route("POST", "/api/cli/register",
                             testing::Reply::json(Json{{"agent", agent}, {"token", "t0k3n"}}.dump()));
    });
    EXPECT_EQ(run.fatalStatus, 1);
    EXPECT_THAT(run.err, HasSubstr("[error] [cairnfield] registration failed "));
    EXPECT_FALSE(std::filesystem::exists(paths.stateDir() / "agent.json"));
  }
  // A registration reply that trickles in: setup ends at the registration's limit, not when the
  // service is done.
  {
    testing::TempDir home;
    const StatePaths paths(home.path());
    const auto started = std::chrono::steady_clock::now();
    const SetupRun run = runSetup(
        paths,
        [](FakeService& service, testing::ReleaseMirror&) {
          auto reply = testing::Reply::json(std::string(1000, ' ') + "{}");
          reply.trickle = 20ms;
          service.server().route("POST", "/api/cli/register", reply);
        },
        300ms);
    EXPECT_EQ(run.fatalStatus, 1);
    EXPECT_THAT(run.err, HasSubstr("[error] [cairnfield] registration failed "));
    EXPECT_THAT(run.err, HasSubstr("/api/cli/register timed out after 300ms"));
    EXPECT_FALSE(std::filesystem::exists(paths.stateDir() / "agent.json"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "the trickle would take 20 s";
  }
  // A session that expires at once: the registration is never sent.
  {
    testing::TempDir home;
    const SetupRun run = runSetup(StatePaths(home.path()),
                                  [](FakeService& service, testing::ReleaseMirror&) { service.setAccessTokenLifetime(0); });
    EXPECT_EQ(run.fatalStatus, 1);
    EXPECT_THAT(run.err, HasSubstr("[error] [cairnfield] session expired. run `cairnfield login` again.\n"));
    EXPECT_EQ(findRequest(run, "/api/cli/register"), nullptr);
  }
}

}  // namespace
}  // namespace cairnfield::cli
