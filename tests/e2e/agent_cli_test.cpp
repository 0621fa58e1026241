// The agent executable as users run it: its bundle, its command line and whoami against the
// fake deployment service, each run in a fresh home directory.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fstream>

#include "agent/base/version.hpp"
#include "agent/commands/help_text.hpp"
#include "agent/exec/command_runner.hpp"
#include "agent/state/credentials.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/temp_dir.hpp"

namespace cairnfield {
namespace {

namespace asio = boost::asio;

// Outcome of one run, holding the exit code and both output streams whether the agent succeeded or
// failed.
struct AgentRun {
  int exitCode = 0;
  std::string out;
  std::string err;
};

// Each test gets its own temporary home, which holds the settings bundle and, once saved, the
// credentials. `bundle` has to be called before `agent`, because the path it returns is the
// agent's first argument.
class AgentCliTest : public ::testing::Test {
 protected:
  testing::TempDir home;

  // Writes a bundle whose service is `baseUrl` and returns its path.
  std::string bundle(const std::string& baseUrl) {
    const auto path = home / "bundle.json";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before its path is returned. A second call replaces the earlier bundle, since the name is
    // fixed.
    std::ofstream(path) << Json{{"AUTH_BASE_URL", baseUrl},
                                {"MISE_VERSION", "2026.9.15"},
                                {"CADDY_VERSION", "2.11.9"},
                                {"CADDY_RELEASE_BASE", "http://127.0.0.1:9/caddy"},
                                {"MISE_RELEASE_BASE", "http://127.0.0.1:9/mise"}}
                               .dump();
    return path.string();
  }

  // Runs the agent with `arguments` on the loop, in the plain console style.
  asio::awaitable<AgentRun> agent(std::vector<std::string> arguments) {
    exec::RunOptions options;
    // HOME points at the fixture's directory, the same one in which the whoami test saves its
    // credentials.
    options.env = {{"HOME", home.path().string()}, {"CI", "true"}, {"LOG_LEVEL", "info"}};
    options.timeout = std::chrono::seconds(30);
    try {
      const auto result = co_await exec::run(CAIRNFIELD_AGENT_PATH, std::move(arguments), options);
      // A run that returns normally counts as exit code 0; other codes arrive through the
      // exception below, which carries the output too.
      co_return AgentRun{0, result.stdout, result.stderr};
    } catch (const exec::CommandError& error) {
      // Without an exit code there is no result to compare, so the error goes on to the test
      // instead of being turned into an AgentRun.
      if (!error.exitCode) throw;
      co_return AgentRun{*error.exitCode, error.stdout, error.stderr};
    }
  }
};

TEST_F(AgentCliTest, VersionAndHelpNeedNoService) {
  // The address is well formed, but this test starts no service, so the runs below must succeed
  // without one.
  const auto path = bundle("http://127.0.0.1:9");
  testing::runLoop([&](asio::io_context&) -> asio::awaitable<void> {
    // The version is expected alone, although a command is named before the option.
    std::vector<std::string> version{path, "whoami", "--version"};
    const auto shown = co_await agent(version);
    EXPECT_EQ(shown.exitCode, 0);
    EXPECT_EQ(shown.out, std::string(kVersion)) << "the CMake project version";

    std::vector<std::string> help{path, "help"};
    const auto main = co_await agent(help);
    EXPECT_EQ(main.exitCode, 0);
    // Plain "help" shows the page of the daemon command, while "setup help" below selects the page
    // of setup.
    EXPECT_EQ(main.out, cli::helpText(cli::Command::daemon, 80)) << "laid out at 80 when not a terminal";

    std::vector<std::string> setupHelp{path, "setup", "help"};
    EXPECT_EQ((co_await agent(setupHelp)).out, cli::helpText(cli::Command::setup, 80));
  });
}

TEST_F(AgentCliTest, BadBundlesStopTheAgentBeforeAnyCommand) {
  testing::runLoop([&](asio::io_context&) -> asio::awaitable<void> {
    // The version needs no service, yet even this request has to fail, which shows that the bundle
    // is checked first.
    std::vector<std::string> wrongScheme{bundle("ftp://service.example"), "--version"};
    const auto refused = co_await agent(wrongScheme);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err, "Invalid base URL: ftp://service.example. URL must include 'http://' or 'https://'");

    // This file is never created, and the fixture's valid bundle.json must not be used in its
    // place.
    std::vector<std::string> missing{(home / "nowhere.json").string()};
    const auto absent = co_await agent(missing);
    EXPECT_EQ(absent.exitCode, 1);
    // Only a part of the message is compared, so the rest of its wording may change.
    EXPECT_NE(absent.err.find("cannot read the settings bundle"), std::string::npos) << absent.err;
  });
}

TEST_F(AgentCliTest, WhoamiAgainstTheService) {
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    // The service uses the executor of the loop that runs this test, so it can answer while the
    // coroutine waits for the agent.
    testing::FakeService service(loop.get_executor());
    // The address comes from the running service, so the bundle can only be written after the
    // service exists.
    const auto path = bundle(service.baseUrl());
    StatePaths paths(home.path());

    std::vector<std::string> whoami{path, "whoami"};
    // This run has to come before the credentials are saved, since it expects the agent to find
    // none.
    const auto signedOut = co_await agent(whoami);
    EXPECT_EQ(signedOut.exitCode, 1);
    EXPECT_EQ(signedOut.err, "[error] [cli] not authenticated. run `cairnfield login` first.");

    const auto token = service.issueSession();
    // The token is one the service has issued, and its expiry lies far in the future so that it
    // cannot run out during the test.
    saveCredentials(paths, {token, "2999-01-01T00:00:00.000Z"});
    const auto signedIn = co_await agent(whoami);
    EXPECT_EQ(signedIn.exitCode, 0) << signedIn.err;
    EXPECT_EQ(signedIn.out, "[info] [cli] signed in as ada@example.com");
    EXPECT_EQ((signedIn.out + signedIn.err).find(token), std::string::npos) << "the token is never shown";

    // The saved credentials stay in place and only the service's answer changes, so the message
    // must differ from the signed-out one.
    service.setUser(std::nullopt);
    const auto noUser = co_await agent(whoami);
    EXPECT_EQ(noUser.exitCode, 1);
    EXPECT_EQ(noUser.err, "[error] [cli] no active session");
    // Stopped only after the last run, which still depends on the service's answer.
    service.server().stop();
  });
}

}  // namespace
}  // namespace cairnfield
