/*
 * Runs `logIn` against a fake sign-in service, once with an approved and once with a denied
 * authorization, and checks what it leaves behind. Each case has its own temporary home and loop:
 * the scripted token answers decide how the login ends, and then the console text, the routes
 * called and the files below the state directory are compared with the case.
 */
#include "agent/commands/login.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <set>
#include <string>

#include "agent/base/process_exit.hpp"
#include "agent/state/credentials.hpp"
#include "tests/support/capture_console.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/temp_dir.hpp"

namespace cairnfield::cli {
namespace {

namespace asio = boost::asio;
using testing::FakeService;
using testing::TokenOutcome;

// Every path below `dir`, relative to it.
std::set<std::string> filesBelow(const std::filesystem::path& dir) {
  std::set<std::string> names;
  // The iterator's constructor throws on a missing directory, and a refused login may leave none,
  // so that reads as no files.
  if (!std::filesystem::exists(dir)) return names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    // Directories are listed too, so a stray empty one also fails the comparison.
    names.insert(entry.path().lexically_relative(dir).string());
  }
  return names;
}

TEST(LoginTest, SignsInAndTouchesNothingButTheSession) {
  const struct {
    TokenOutcome outcome;
    int status;
    std::string lastLine;
    std::set<std::string> files;
  } cases[] = {
      {TokenOutcome::approve(), 0, "[success] [cli] device authorized and session saved\n", {"credentials.json"}},
      {TokenOutcome::deny(), 1, "[error] [cli] device authorization failed: access_denied\n", {}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.lastLine);
    testing::TempDir home;
    const StatePaths paths(home.path());
    testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
      FakeService service(loop.get_executor());
      // The pending answer comes first so that the login has to ask again: one pending and one
      // final answer make the two token calls expected below.
      service.scriptToken({TokenOutcome::pending(), testCase.outcome});
      testing::CaptureConsole console(loop);
      BuildSettings settings;
      settings.authBaseUrl = service.baseUrl();
      const DeviceLoginContext context{settings, paths, console.logger("cli")};
      // Stays 0 when `logIn` returns without throwing.
      int status = 0;
      try {
        co_await logIn(context);
      } catch (const FatalError& fatal) {
        status = fatal.status();
      }
      EXPECT_EQ(status, testCase.status);
      // Joined with `err` last: a line on `out` is the last one only if `err` stayed empty.
      const std::string log = console.out() + console.err();
      EXPECT_TRUE(log.ends_with(testCase.lastLine)) << log;
      // The sign-in routes alone: no registration, no download.
      for (const auto& call : service.calls()) {
        EXPECT_TRUE(call.operation == "device code" || call.operation == "device token") << call.operation;
      }
      EXPECT_EQ(service.callCount("device token"), 2u);
    });
    EXPECT_EQ(filesBelow(paths.stateDir()), testCase.files);
    // Reads the session back through the store, so a file that merely exists is not enough.
    EXPECT_EQ(loadCredentials(paths).has_value(), testCase.status == 0);
  }
}

}  // namespace
}  // namespace cairnfield::cli
