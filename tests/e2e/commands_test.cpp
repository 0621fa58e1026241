// `login` and `logs` through the packed launcher, as users run them: `login` against the development
// service, approved or denied on its approval page in headless Chromium (tests/browser), and `logs`
// on a home that holds what a daemon leaves behind, followed across a replaced file until Ctrl-C or
// SIGTERM.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/base/json.hpp"
#include "agent/state/credentials.hpp"
#include "agent/state/state_paths.hpp"
#include "tests/support/agent_home.hpp"
#include "tests/support/devservice_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/process_sweep.hpp"
#include "tests/support/release_mirror.hpp"
#include "tests/support/sample_records.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

// A namespace of its own: the end-to-end files are compiled together in unity batches.
namespace cairnfield::commands_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kNode = "/usr/bin/node";
constexpr const char* kChromium = "/usr/bin/chromium";

// Every file below `dir` with its content.
std::map<fs::path, std::string> filesBelow(const fs::path& dir) {
  std::map<fs::path, std::string> files;
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[entry.path().lexically_relative(dir)] = testing::readFile(entry.path());
  }
  return files;
}

// A launcher packed with `bundle`, run in a home of its own.
class PackedLauncher : public ::testing::Test {
 protected:
  void pack(const Json& bundle) { ASSERT_NO_THROW(agentHome.useBundle(bundle)); }

  // Starts the launcher with `arguments` in the background.
  std::unique_ptr<testing::LaunchedProgram> start(const std::vector<std::string>& arguments) {
    return agentHome.start(arguments, "run-" + std::to_string(++runs_) + ".log");
  }

  // Runs the launcher with `arguments` to its end: its exit status and everything it wrote.
  std::pair<int, std::string> runToEnd(const std::vector<std::string>& arguments) {
    const auto run = start(arguments);
    if (!testing::eventually([&] { return !run->running(); }, 60s)) return {-1, run->output()};
    return {*run->exitStatus(), run->output()};
  }

  testing::TempDir dir;
  testing::AgentHome agentHome{dir.path(), {.agent = CAIRNFIELD_AGENT_PATH, .packer = CAIRNFIELD_PACK_PATH}};
  const StatePaths& paths = agentHome.paths();

 private:
  int runs_ = 0;
};

class LoginEndToEnd : public PackedLauncher {
 protected:
  void SetUp() override {
    if (!fs::exists(kChromium) || !fs::exists(kNode) ||
        !fs::exists(fs::path(CAIRNFIELD_BROWSER_MODULES) / "puppeteer-core" / "package.json")) {
      FAIL() << "the approval page needs " << kChromium << ", " << kNode << " and puppeteer-core in "
             << CAIRNFIELD_BROWSER_MODULES << " (scripts/bootstrap and the build target browser_modules)";
    }
    fs::create_directories(artefacts);
    service.emplace(CAIRNFIELD_DEVSERVICE_PATH, dir.path(), testing::ReleaseFiles::directory());
    const std::string url = service->url();
    pack(testing::testBundle(url, url + "/releases/caddy", url + "/releases/mise"));
  }

  // Presses `action` on the approval page at `url` for `code`; the driver's status and output.
  std::pair<int, std::string> press(const std::string& action, const std::string& url, const std::string& code) {
    const std::string name = "login-" + action;
    testing::LaunchedProgram driver(
        kNode,
        {CAIRNFIELD_PAGE_DRIVER, "device", "--modules", CAIRNFIELD_BROWSER_MODULES, "--profile",
         (dir / ("chromium-" + action)).string(), "--url", url, "--code", code, "--action", action, "--screenshot",
         (artefacts / (name + "-page.png")).string(), "--after", (artefacts / (name + "-after.png")).string()},
        {}, dir / (name + "-driver.log"));
    if (!testing::eventually([&] { return !driver.running(); }, 60s)) return {-1, driver.output()};
    return {*driver.exitStatus(), driver.output()};
  }

  fs::path artefacts = CAIRNFIELD_TEST_ARTEFACTS;
  // Chromium runs in a process group of its own, with its profile in the test's directory.
  testing::ProcessSweep sweep{dir.path().string()};
  std::optional<testing::DevServiceProcess> service;
};

TEST_F(LoginEndToEnd, SavesTheSessionWhenApprovedAndFailsWithTheLoginsMessageWhenDenied) {
  const struct {
    std::string action;
    int status;
    std::string message;
  } cases[] = {
      {"deny", 1, "device authorization failed: access_denied"},
      {"approve", 0, "device authorized and session saved"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.action);
    const auto login = start({"login"});
    const auto code = [&] { return testing::restOfLine(login->output(), "user code: "); };
    testing::eventually([&] { return code() || !login->running(); }, 60s);
    const auto url = testing::restOfLine(login->output(), "[info] [cli]   ");
    ASSERT_TRUE(code() && url) << login->output();

    const auto [driven, page] = press(testCase.action, *url, *code());
    ASSERT_EQ(driven, 0) << page;
    ASSERT_TRUE(testing::eventually([&] { return !login->running(); }, 30s)) << login->output();
    EXPECT_EQ(login->exitStatus(), testCase.status) << login->output();
    EXPECT_THAT(login->output(), HasSubstr(testCase.message));
    // No help and no error trace: the login's own message is the whole story.
    EXPECT_THAT(login->output(), Not(HasSubstr("Options:")));
    // The session alone: nothing downloaded, no machine registered.
    const auto files = filesBelow(paths.stateDir());
    EXPECT_EQ(files.size(), testCase.status == 0 ? 1u : 0u);
    EXPECT_EQ(loadCredentials(paths).has_value(), testCase.status == 0);
  }

  // The saved session is one that the service knows.
  const auto [status, output] = runToEnd({"whoami"});
  EXPECT_EQ(status, 0) << output;
  EXPECT_THAT(output, HasSubstr("signed in as "));
}

class LogsEndToEnd : public PackedLauncher {
 protected:
  void SetUp() override {
    // `logs` asks no service: the address leads nowhere.
    pack({{"AUTH_BASE_URL", "http://127.0.0.1:9"},
          {"MISE_VERSION", "2026.9.15"},
          {"CADDY_VERSION", "2.11.9"},
          {"CADDY_RELEASE_BASE", "http://127.0.0.1:9/caddy"},
          {"MISE_RELEASE_BASE", "http://127.0.0.1:9/mise"}});
    Json web = testing::sampleProjectJson(1);
    web["name"] = "web";
    testing::writeFile(paths.assignmentsFile(), Json{{"projects", {web}}}.dump());
    const auto record = [&](const std::string& id, const std::string& release) {
      return Json{{"commitSha", "0123456789abcdef0123456789abcdef01234567"},
                  {"config", web["config"]},
                  {"process", nullptr},
                  {"releaseDir", (paths.projectsDir() / id / "releases" / release).string()}};
    };
    testing::writeFile(paths.deploymentsFile(),
                       Json{{webId, record(webId, "release-2")}, {goneId, record(goneId, "release-9")}}.dump());
    testing::writeFile(appLog, "web listening on 3001\n");
    const fs::path firstBuild = paths.projectsDir() / webId / "logs" / "build-release-1.log";
    testing::writeFile(firstBuild, "first build\n");
    fs::last_write_time(firstBuild, fs::file_time_type::clock::now() - 1h);
    testing::writeFile(paths.projectsDir() / webId / "logs" / "build-release-2.log", "second build\n");
    testing::writeFile(paths.projectsDir() / goneId / "logs" / "build-release-9.log", "the last build of a gone one\n");
  }

  const std::string webId = testing::sampleUuid(1, 2);
  const std::string goneId = testing::sampleUuid(9, 9);
  const fs::path appLog = paths.projectsDir() / webId / "logs" / "app.log";
};

TEST_F(LogsEndToEnd, PrintsTheApplicationOrBuildLogAndChangesNothing) {
  const auto before = filesBelow(paths.stateDir());
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string output;
  } cases[] = {
      {{"logs", "web"}, 0, "web listening on 3001\n"},
      {{"logs", webId, "--build"},
       0,
       "build log of commit 0123456 (release release-2): went live; it is the deployed release\nsecond build\n"},
      {{"logs", "--build", goneId},
       0,
       "build log of commit 0123456 (release release-9): went live; it is the deployed release\n"
       "the last build of a gone one\n"},
      {{"logs", "api"},
       1,
       "[error] [cli] no project \"api\" on this machine. known projects: web, " + goneId + " (no longer assigned)\n"},
      {{"logs", goneId},
       1,
       "[error] [cli] project \"" + goneId + "\" has no application log yet (" +
           (paths.projectsDir() / goneId / "logs" / "app.log").string() + ")\n"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(::testing::PrintToString(testCase.arguments));
    const auto [status, output] = runToEnd(testCase.arguments);
    EXPECT_EQ(status, testCase.status);
    EXPECT_EQ(output, testCase.output);
  }
  EXPECT_EQ(filesBelow(paths.stateDir()), before);
}

TEST_F(LogsEndToEnd, FollowsAcrossAReplacedFileUntilCtrlCOrSigterm) {
  const struct {
    int signal;
    bool group;  // Ctrl-C reaches the whole foreground process group
    int status;
  } cases[] = {{SIGINT, true, 130}, {SIGTERM, false, 143}};
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.signal);
    testing::writeFile(appLog, "web listening on 3001\n");
    const auto follow = start({"logs", "web", "--follow"});
    const auto shows = [&](const std::string& text) {
      return testing::eventually([&] { return follow->output() == text || !follow->running(); }, 20s) &&
             follow->output() == text;
    };
    EXPECT_TRUE(shows("web listening on 3001\n")) << follow->output();
    std::ofstream(appLog, std::ios::app) << "GET / 200\n" << std::flush;
    EXPECT_TRUE(shows("web listening on 3001\nGET / 200\n")) << follow->output();
    // The daemon starts the application again over a fresh file.
    testing::writeFile(appLog.string() + ".next", "web listening again\n");
    fs::rename(appLog.string() + ".next", appLog);
    EXPECT_TRUE(shows("web listening on 3001\nGET / 200\nweb listening again\n")) << follow->output();

    follow->signal(testCase.signal, testCase.group);
    ASSERT_TRUE(testing::eventually([&] { return !follow->running(); }, 20s));
    EXPECT_EQ(follow->exitStatus(), testCase.status);
  }
}

}  // namespace
}  // namespace cairnfield::commands_e2e
