/*
 * Runs the whole setup command against a fake service and a release mirror, then checks what it
 * left on disk, in its output and in the requests the service received. A helper builds the
 * servers, lets the test adjust them, runs setup and copies the results out before the servers go
 * away. One test covers a first and a repeated successful run on the same home; the other makes
 * one stage at a time fail and checks that earlier stages were done and later ones never began.
 */
#include "agent/commands/setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/base/files.hpp"
#include "agent/host/mise/mise_assets.hpp"
#include "agent/host/mise/mise_environment.hpp"
#include "agent/platform/platform.hpp"
#include "agent/state/credentials.hpp"
#include "tests/support/capture_console.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/release_mirror.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

namespace cairnfield::cli {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeService;
using ::testing::HasSubstr;
using ::testing::Not;

// What one `setup` left behind.
struct SetupRun {
  std::optional<int> fatalStatus;  // the status of the FatalError that ended it, if one did
  std::string out;
  std::string err;
  std::vector<testing::RecordedRequest> serviceRequests;
  // Zero means that the sign-in never began.
  std::size_t deviceCodes = 0;
};

// Runs `setup` over `home` against a fake service and the release mirror, both prepared by
// `prepare`; the settings are the agent's, pointed at them.
SetupRun runSetup(const StatePaths& paths, const std::function<void(FakeService&, testing::ReleaseMirror&)>& prepare,
                  std::chrono::milliseconds registrationLimit = kRegistrationLimit) {
  SetupRun run;
  testing::runLoop(
      [&](asio::io_context& loop) -> asio::awaitable<void> {
        // Both servers live only inside this coroutine, so whatever a test needs from them must be
        // copied into `run` or taken out by `prepare`.
        FakeService service(loop.get_executor());
        testing::ReleaseMirror mirror(loop.get_executor());
        service.setDeviceCodeTiming(900, 0);
        service.approve();
        // Called after the defaults above, so a case can override them, and before setup starts,
        // so its routes are in place for the first request.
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

// Returns the first request with this path, or null when there is none. The pointer refers into
// `run`, so `run` must outlive it and its request list must not change meanwhile.
const testing::RecordedRequest* findRequest(const SetupRun& run, const std::string& path) {
  for (const auto& request : run.serviceRequests) {
    if (request.path() == path) return &request;
  }
  return nullptr;
}

// Both runs share one home, so the second finds the tools and the identity that the first one
// stored, while its service and mirror are new.
TEST(SetupTest, InstallsTheToolsSignsInAndRegistersTheMachine) {
  testing::TempDir home;
  const StatePaths paths(home.path());
  std::string agentId;
  const SetupRun first =
      runSetup(paths, [&](FakeService& service, testing::ReleaseMirror&) { agentId = service.agentId(); });
  ASSERT_EQ(first.fatalStatus, std::nullopt) << first.err;
  EXPECT_TRUE(std::filesystem::exists(paths.stateDir() / "caddy" / "caddy"));
  // Either location of the mise binary is accepted here.
  EXPECT_TRUE(std::filesystem::exists(paths.stateDir() / "mise" / "bin" / "mise") ||
              std::filesystem::exists(paths.stateDir() / "mise" / "mise"));
  const auto* registration = findRequest(first, "/api/cli/register");
  ASSERT_NE(registration, nullptr);
  // The body is compared as text, so an additional field or a different value fails the check.
  EXPECT_EQ(registration->body, Json({{"arch", "x64"}, {"name", machineHostName()}, {"os", "linux"}}).dump());
  const auto identity = loadAgentIdentity(paths);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->id, agentId);
  // The stored identity includes the token, so the file may be read and written by its owner only.
  EXPECT_EQ(testing::modeOf(paths.stateDir() / "agent.json"), 0600u);
  EXPECT_THAT(first.out, HasSubstr("[success] [cairnfield] registered as "));
  EXPECT_THAT(first.out, HasSubstr(" (" + agentId + ")\n"));
  // Standard output and the error output are joined, so the token must appear in neither.
  EXPECT_THAT(first.out + first.err, Not(HasSubstr(identity->token)));

  // Again on the registered machine: nothing downloaded, a new sign-in and a new identity.
  std::size_t downloads = 0;
  const SetupRun second = runSetup(paths, [&](FakeService&, testing::ReleaseMirror& mirror) {
    // Counts the requests that reach this handler and answers them with 404, so such a download
    // could not succeed unnoticed.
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
  // A different token shows that the second registration replaced the stored identity.
  EXPECT_NE(renewed->token, identity->token);
}

// A bin directory for a machine without Git whose user cannot install it: the only sudo fails
// as sudo does when nobody can give it a password.
std::filesystem::path binWithoutGit(const std::filesystem::path& dir) {
  const std::filesystem::path bin = dir / "bin";
  // The script names its shell by absolute path and uses only what the shell has built in, so it
  // still runs when PATH holds nothing but this directory.
  testing::writeFile(bin / "sudo", "#!/bin/sh\necho 'sudo: a terminal is required to read the password' >&2\nexit 1\n");
  std::filesystem::permissions(bin / "sudo", std::filesystem::perms(0755));
  return bin;
}

// Table-driven: each case breaks one stage through `prepare`, PATH or the limit, and the checks
// derive the expected state from `failing`. They compare enumerators with > and >=, so the order
// of `Step` must stay the order in which setup runs its stages.
TEST(SetupTest, EachFailedStepIsNamedAndEndsSetup) {
  // The steps of setup in their order.
  enum class Step { caddy, mise, git, signIn, registration };
  struct Case {
    const char* name;
    std::function<void(FakeService&, testing::ReleaseMirror&)> prepare;
    // What setup logs as its error, in this order.
    std::vector<std::string> errors;
    // The step that fails; those before it are done, those after it never begin.
    Step failing;
    bool withoutGit = false;
    std::chrono::milliseconds registrationLimit = kRegistrationLimit;
  };
  // As long as a SHA-256 digest in hex, so the entry has the usual form and it is the comparison
  // that fails.
  const std::string wrongDigest(64, '0');
  // The agent that the bad registration reply carries; "agent-1" does not have the form of a UUID.
  const Json badAgent = {{"arch", "x64"},
                         {"createdOn", "2026-12-15T10:00:00.000Z"},
                         {"id", "agent-1"},
                         {"lastIp", nullptr},
                         {"lastSeenAt", "2026-12-15T10:00:00.000Z"},
                         {"name", "machine"},
                         {"online", true},
                         {"os", "linux"},
                         {"projectIds", Json::array()},
                         {"status", "active"}};
  const Case cases[] = {
      {.name = "no Caddy release",
       .prepare =
           [](FakeService&, testing::ReleaseMirror& mirror) {
             mirror.server().route("GET",
                                   "/releases/caddy/v" + testing::ReleaseFiles::caddyVersion() + "/" +
                                       testing::ReleaseFiles::caddyAsset(),
                                   testing::Reply::text("gone", 404));
           },
       .errors = {"[error] [cairnfield] failed to download caddy "},
       .failing = Step::caddy},
      {.name = "a mise archive that its checksum list does not match",
       .prepare =
           [&](FakeService&, testing::ReleaseMirror& mirror) {
             // Only the checksum list is replaced; the expected error then quotes the digest from
             // this list.
             mirror.server().route(
                 "GET", "/releases/mise/v" + testing::ReleaseFiles::miseVersion() + "/SHASUMS256.txt",
                 testing::Reply::text(wrongDigest + "  ./" + testing::ReleaseFiles::miseAsset() + "\n"));
           },
       .errors = {"[error] [cairnfield] failed to download mise ",
                  "checksum mismatch for " + testing::ReleaseFiles::miseAsset() + ": expected " + wrongDigest},
       .failing = Step::mise},
      {.name = "no Git, and a sudo that cannot install it",
       .prepare = [](FakeService&, testing::ReleaseMirror&) {},
       .errors = {"[error] [cairnfield] git is not installed. attempting to install it now\n",
                  "[error] [cairnfield] failed to ensure git is available on your system ",
                  "Command failed with exit code 1: sudo "},
       .failing = Step::git,
       .withoutGit = true},
      {.name = "a session that expires at once",
       .prepare = [](FakeService& service, testing::ReleaseMirror&) { service.setAccessTokenLifetime(0); },
       .errors = {"[error] [cairnfield] session expired. run `cairnfield login` again.\n"},
       .failing = Step::signIn},
      {.name = "a registration reply whose agent id is no version-4 UUID",
       .prepare =
           [&](FakeService& service, testing::ReleaseMirror&) {
             // The request itself does reach the service, so this case still expects to find it
             // among the recorded ones, but no agent.json.
             service.server().route("POST", "/api/cli/register",
                                    testing::Reply::json(Json{{"agent", badAgent}, {"token", "t0k3n"}}.dump()));
           },
       .errors = {"[error] [cairnfield] registration failed "},
       .failing = Step::registration},
      // The trickle would take 20 s: setup ends at the registration's limit.
      {.name = "a registration reply that trickles in",
       .prepare =
           [](FakeService& service, testing::ReleaseMirror&) {
             // Leading spaces are valid JSON whitespace, so they only make the body long: 1002
             // bytes. At 20 ms a step, about 15 steps fit into the 300 ms limit.
             auto reply = testing::Reply::json(std::string(1000, ' ') + "{}");
             reply.trickle = 20ms;
             service.server().route("POST", "/api/cli/register", reply);
           },
       .errors = {"[error] [cairnfield] registration failed ", "/api/cli/register timed out after 300ms"},
       .failing = Step::registration,
       .registrationLimit = 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    // One level below the temporary directory, so that the `bin` directory made for the case
    // without Git lies beside the home and not in it.
    const StatePaths paths(home / "home");
    std::optional<testing::ScopedEnv> path;
    // PATH is replaced before the services are built and restored right after the run; the other
    // cases leave it alone.
    if (c.withoutGit) path.emplace("PATH", binWithoutGit(home.path()).string());
    const auto started = std::chrono::steady_clock::now();
    const SetupRun run = runSetup(paths, c.prepare, c.registrationLimit);
    path.reset();
    // Holds for the sign-in case too, although the login does not run through the wrapper that
    // gives the other stages this status.
    EXPECT_EQ(run.fatalStatus, 1);
    std::size_t at = 0;
    for (const auto& error : c.errors) {
      const std::size_t found = run.err.find(error, at);
      EXPECT_NE(found, std::string::npos) << "\"" << error << "\" after offset " << at << " in:\n" << run.err;
      // The next search starts behind this match, which enforces the order. After a miss `at`
      // stays put, so the remaining errors are still looked for.
      if (found != std::string::npos) at = found + error.size();
    }
    // With `failing` at mise, caddy must exist and mise must not; with `failing` at caddy, neither
    // may.
    EXPECT_EQ(std::filesystem::exists(paths.stateDir() / "caddy" / "caddy"), c.failing > Step::caddy);
    EXPECT_EQ(std::filesystem::exists(mise::miseBinary(mise::miseDir(paths), host::kLinux)), c.failing > Step::mise);
    // Uses >= because a sign-in that fails has already asked for its device code.
    EXPECT_EQ(run.deviceCodes, c.failing >= Step::signIn ? 1u : 0u) << "the user is asked to sign in";
    // Registration is the last stage, so only a case that fails there can have sent this request.
    EXPECT_EQ(findRequest(run, "/api/cli/register") != nullptr, c.failing == Step::registration);
    EXPECT_FALSE(std::filesystem::exists(paths.stateDir() / "agent.json"));
    // True only for the trickling reply. The 15 s bound lies below both the 20 s trickle and the
    // default limit of 30 s, so passing it means that the 300 ms limit ended the request.
    if (c.registrationLimit < kRegistrationLimit) {
      EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "the registration's limit ends setup";
    }
  }
}

}  // namespace
}  // namespace cairnfield::cli
