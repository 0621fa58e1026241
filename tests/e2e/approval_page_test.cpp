// Signing a machine in as its owner does it, in a real browser: `setup` of the packed launcher
// shows the address of the development service's approval page, headless Chromium (driven by
// tests/browser/page_driver.mjs) opens it and presses Approve or Deny, and setup ends
// accordingly; an approved machine is then listed on the service's status page. The screenshots
// of the pages are kept under <build>/test-artefacts/.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/base/json.hpp"
#include "agent/commands/setup.hpp"
#include "tests/support/agent_home.hpp"
#include "tests/support/devservice_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/process_sweep.hpp"
#include "tests/support/release_mirror.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

namespace cairnfield {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kNode = "/usr/bin/node";
constexpr const char* kChromium = "/usr/bin/chromium";

// Why the pages cannot be driven in Chromium here, or nothing when they can.
std::optional<std::string> whyNoBrowser() {
  if (!fs::exists(kChromium)) return std::string("no Chromium at ") + kChromium + " (scripts/bootstrap installs it)";
  if (!fs::exists(kNode)) return std::string("no Node.js at ") + kNode + " (scripts/bootstrap installs it)";
  if (!fs::exists(fs::path(CAIRNFIELD_BROWSER_MODULES) / "puppeteer-core" / "package.json")) {
    return "puppeteer-core is not installed in " CAIRNFIELD_BROWSER_MODULES
           " (the build target browser_modules "
           "installs it with npm)";
  }
  return std::nullopt;
}

// The complete line of `text` at `at`, without its line end; nothing while it is not whole yet.
std::optional<std::string> lineAt(const std::string& text, std::size_t at) {
  const auto end = text.find('\n', at);
  if (at == std::string::npos || end == std::string::npos) return std::nullopt;
  std::string line = text.substr(at, end - at);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line;
}

class ApprovalPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = whyNoBrowser()) FAIL() << *why;
    fs::create_directories(artefacts);
    service.emplace(CAIRNFIELD_DEVSERVICE_PATH, dir.path(), testing::ReleaseFiles::directory());
    serviceUrl = service->url();

    ASSERT_NO_THROW(agentHome.useBundle(
        testing::testBundle(serviceUrl, serviceUrl + "/releases/caddy", serviceUrl + "/releases/mise")));
  }

  // Starts `setup` in an empty home and waits until it shows the approval page's address and the
  // user code; nothing when it ends or takes too long before that.
  std::optional<std::pair<std::string, std::string>> startSetup() {
    setup = agentHome.start({"setup"}, "setup.log");
    // The address stands alone on the line after the prompt, behind the log's prefix.
    const auto code = [&] { return testing::restOfLine(setup->output(), "user code: "); };
    testing::eventually([&] { return code() || !setup->running(); }, 60s);
    const std::string output = setup->output();
    const auto prompt = output.find("authorize this device by visiting:");
    const auto url = prompt == std::string::npos ? std::nullopt : lineAt(output, output.find("http", prompt));
    if (!url || !code()) return std::nullopt;
    return std::pair{*url, *code()};
  }

  // Waits for `setup` to end; its exit status, or nothing when it still runs after `limit`.
  std::optional<int> setupStatus(std::chrono::milliseconds limit = 30s) {
    testing::eventually([&] { return !setup->running(); }, limit);
    return setup->exitStatus();
  }

  // Runs the page driver in `mode` with `arguments` to its end; its exit status and output.
  std::pair<int, std::string> drive(const std::string& mode, const std::vector<std::string>& arguments) {
    std::vector<std::string> all{
        CAIRNFIELD_PAGE_DRIVER,     mode,        "--modules",
        CAIRNFIELD_BROWSER_MODULES, "--profile", (dir / ("chromium-" + std::to_string(++drives_))).string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    testing::LaunchedProgram driver(kNode, all, {}, dir / ("driver-" + std::to_string(drives_) + ".log"));
    if (!testing::eventually([&] { return !driver.running(); }, 60s)) return {-1, driver.output()};
    return {*driver.exitStatus(), driver.output()};
  }

  std::string artefact(const std::string& name) const { return (artefacts / name).string(); }

  testing::TempDir dir;
  // Chromium runs in a process group of its own, with its profile in the test's directory.
  testing::ProcessSweep sweep{dir.path().string()};
  fs::path artefacts = CAIRNFIELD_TEST_ARTEFACTS;
  testing::AgentHome agentHome{dir.path(), {.agent = CAIRNFIELD_AGENT_PATH, .packer = CAIRNFIELD_PACK_PATH}};
  std::optional<testing::DevServiceProcess> service;
  std::string serviceUrl;
  std::unique_ptr<testing::LaunchedProgram> setup;

 private:
  int drives_ = 0;
};

TEST_F(ApprovalPage, ApprovedInTheBrowserSetupSignsInAndTheStatusPageListsTheMachine) {
  const auto login = startSetup();
  ASSERT_TRUE(login) << setup->output();
  const auto& [url, code] = *login;
  EXPECT_THAT(url, StartsWith(serviceUrl + "/device?user_code="));

  const auto [status, output] =
      drive("device", {"--url", url, "--code", code, "--action", "approve", "--screenshot",
                       artefact("approval-page.png"), "--after", artefact("approval-approved.png")});
  ASSERT_EQ(status, 0) << output;
  EXPECT_THAT(output, HasSubstr("outcome: Approved"));
  ASSERT_EQ(setupStatus(), 0) << setup->output();
  EXPECT_THAT(setup->output(), HasSubstr("device authorized and session saved"));

  const auto [listed, page] = drive("status", {"--url", serviceUrl + "/", "--screenshot", artefact("status-page.png")});
  ASSERT_EQ(listed, 0) << page;
  EXPECT_THAT(page, HasSubstr("agent: " + cli::machineHostName() + "\n"));
}

TEST_F(ApprovalPage, DeniedInTheBrowserSetupFailsWithAccessDenied) {
  const auto login = startSetup();
  ASSERT_TRUE(login) << setup->output();
  const auto& [url, code] = *login;

  const auto [status, output] =
      drive("device", {"--url", url, "--code", code, "--action", "deny", "--screenshot",
                       artefact("approval-page-deny.png"), "--after", artefact("approval-denied.png")});
  ASSERT_EQ(status, 0) << output;
  EXPECT_THAT(output, HasSubstr("outcome: Denied"));
  ASSERT_EQ(setupStatus(), 1) << setup->output();
  EXPECT_THAT(setup->output(), HasSubstr("device authorization failed: access_denied"));
  EXPECT_THAT(setup->output(), ::testing::Not(HasSubstr("registered as ")));
}

}  // namespace
}  // namespace cairnfield
