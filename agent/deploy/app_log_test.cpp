// The applications' and builds' logs stay bounded while they are written, through a deploy with real
// Node.js applications, their log writers started from the built agent.

#include "agent/commands/logs.hpp"
#include "agent/deploy/deployer.hpp"
#include "agent/deploy/release_id.hpp"
#include "agent/host/processes/log_pipe.hpp"
#include "agent/host/processes/log_writer.hpp"
#include "tests/support/deploy_world.hpp"
#include "tests/support/test_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace cairnfield::deploy {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::uint64_t kOneMiB = 1024 * 1024;

// An application that answers "<message>" and, once asked at /start, writes numbered lines of 97
// bytes as fast as it can, `LINES` of them, 10,000 a turn of its event loop so that it answers
// meanwhile; `/start?slow` writes 1,000 every 20 ms instead (5 MB/s), until it is stopped.
const std::string kLoggingServer = R"(
const http = require('http');
const fs = require('fs');
const message = fs.readFileSync('message.txt', 'utf8');
const total = Number(process.env.LINES || 3100000);
const pad = 'x'.repeat(80);
let n = 0;
function batch(slow) {
  let text = '';
  for (let i = 0; i < (slow ? 1000 : 10000) && (slow || n < total); i++) {
    n++;
    text += 'line ' + String(n).padStart(10, '0') + ' ' + pad + '\n';
  }
  process.stdout.write(text);
  if (slow) setTimeout(() => batch(true), 20);
  else if (n < total) setImmediate(() => batch(false));
}
http.createServer((request, response) => {
  if (request.url.startsWith('/start')) batch(request.url.includes('slow'));
  response.end(message);
}).listen(Number(process.env.PORT), '127.0.0.1');
)";

// The line numbers of `text`, which must hold only the application's lines.
std::vector<std::uint64_t> lineNumbers(std::string_view text) {
  std::vector<std::uint64_t> numbers;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) break;
    const std::string_view entry = text.substr(at, end - at);
    if (entry.starts_with("line ") && entry.size() > 15)
      numbers.push_back(std::stoull(std::string(entry.substr(5, 10))));
    at = end + 1;
  }
  return numbers;
}

// How much the files of `dir` take on disk.
std::uint64_t diskUsage(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    struct stat status {};
    if (::stat(it->path().c_str(), &status) == 0) total += static_cast<std::uint64_t>(status.st_blocks) * 512;
  }
  return total;
}

// The last `size` bytes of a file, or all of it.
std::string tailOf(const fs::path& file, std::size_t size) {
  const std::string text = testing::readFile(file);
  return text.size() > size ? text.substr(text.size() - size) : text;
}

class AppLogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new testing::DeployWorld(1000ms, 10000ms); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  static testing::DeployWorld& w() { return *world_; }

  // `logs <project> [arguments]` through the command's function: what it printed.
  std::string logs(const std::string& projectId, std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), projectId);
    std::string printed;
    ExitStatus status;
    cli::LogsRequest request{w().paths, w().console.logger("cli"), &status, std::move(arguments),
                             [&](std::string_view text) {
                               printed += text;
                               return true;
                             }};
    w().run(cli::showLogs(std::move(request)));
    EXPECT_EQ(status.value(), 0);
    return printed;
  }

  static testing::DeployWorld* world_;
};

testing::DeployWorld* AppLogTest::world_ = nullptr;

TEST_F(AppLogTest, AnApplicationWritingHundredsOfMegabytesKeepsItsLogBoundedAndAnswersThroughout) {
  records::Project project = w().addServerProject("chatty");
  w().run(w().deployer.deploy(project, w().commitServer(project, "chatty", kLoggingServer)));
  const std::string host = "chatty-example-com.localhost";
  ASSERT_TRUE(w().serves(host, "chatty"));
  const fs::path appLog = w().workspace.appLogPath(project.id);
  const fs::path logsDir = appLog.parent_path();

  // Sampled on a thread of its own every 2 ms while the application writes.
  std::atomic<bool> sampling = true;
  std::atomic<std::uint64_t> peak = 0;
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), diskUsage(logsDir));
      std::this_thread::sleep_for(2ms);
    }
  });
  const std::string last = "line 0003100000 ";
  int answered = 0;
  int failed = 0;
  const bool done = w().runUntil(
      [&] {
        if (answered + failed == 0) {
          w().get(host, "/start");
        }
        (w().answers(host, "chatty") ? answered : failed) += 1;
        return tailOf(appLog, 200).find(last) != std::string::npos;
      },
      240s);
  sampling = false;
  sampler.join();
  ASSERT_TRUE(done) << "the application's last line never reached its log";

  // Five files of 10 MiB, and one rotation's worth of slack for the file being written.
  EXPECT_LE(peak.load(), 60 * kOneMiB + processes::kLogChunk) << "peak " << peak.load();
  EXPECT_GT(peak.load(), 40 * kOneMiB);
  EXPECT_EQ(failed, 0) << answered << " answered";
  EXPECT_GT(answered, 1);
  EXPECT_EQ(processes::keptLogFiles(appLog),
            (std::vector<fs::path>{logsDir / "app.log.4", logsDir / "app.log.3", logsDir / "app.log.2",
                                   logsDir / "app.log.1", appLog}));

  // `logs` reads across the rotated files: the newest lines in order, ending with the last one.
  const std::vector<std::uint64_t> numbers = lineNumbers(logs(project.id));
  ASSERT_GT(numbers.size(), 400'000u);
  EXPECT_EQ(numbers.back(), 3'100'000u);
  for (std::size_t index = 1; index < numbers.size(); ++index) ASSERT_EQ(numbers[index], numbers[index - 1] + 1);

  w().run(w().deployer.teardown(project.id));
  EXPECT_THAT(processes::scanLogWriters(project.id), IsEmpty());
  EXPECT_FALSE(fs::exists(logsDir));
}

TEST_F(AppLogTest, TheLogWriterOutlivesTheAgentThatStartedItAndIsFollowedAcrossRotations) {
  records::Project project = w().addServerProject("steady");
  w().run(w().deployer.deploy(project, w().commitServer(project, "steady", kLoggingServer)));
  const std::string host = "steady-example-com.localhost";
  ASSERT_TRUE(w().serves(host, "steady"));
  const fs::path appLog = w().workspace.appLogPath(project.id);

  // `logs --follow` from before the first line: every line it prints follows the one before.
  std::string pending;
  std::uint64_t followedLines = 0;
  std::uint64_t lastFollowed = 0;
  std::uint64_t gaps = 0;
  ExitStatus followStatus;
  cli::LogsRequest request{
      w().paths, w().console.logger("cli"), &followStatus, {project.id, "--follow"}, [&](std::string_view text) {
        pending += text;
        for (const std::uint64_t number : lineNumbers(pending)) {
          if (number != lastFollowed + 1) ++gaps;
          lastFollowed = number;
          ++followedLines;
        }
        pending.erase(0, pending.rfind('\n') + 1);
        return true;
      }};
  cli::FollowControl follow{10ms, {}};
  CancelSignal stopFollowing = follow.stop;
  bool followEnded = false;
  asio::co_spawn(w().loop, cli::showLogs(std::move(request), follow), [&](std::exception_ptr) { followEnded = true; });

  w().get(host, "/start?slow");
  ASSERT_TRUE(w().runUntil([&] { return fs::exists(appLog) && fs::file_size(appLog) > 2 * kOneMiB; }, 60s));
  const std::vector<int> writers = processes::scanLogWriters(project.id);
  ASSERT_EQ(writers.size(), 1u);

  // Another agent over the same state: its deployer knows nothing of the writer but its tag.
  Deployments reloaded(w().paths, w().logger, [&]() { return w().scanOurs(); });
  w().run(reloaded.reclaim());
  Deployer next(w().loop.get_executor(), w().paths, w().logger, reloaded, w().workspace, w().toolchain, w().web,
                w().confinement, w().services.logWriter, 1000ms, 10000ms);
  ASSERT_TRUE(w().runUntil([&] { return fs::exists(appLog.string() + ".1") && fs::file_size(appLog) > kOneMiB; }, 60s));
  EXPECT_EQ(processes::scanLogWriters(project.id), writers);

  const std::vector<std::uint64_t> numbers = lineNumbers(logs(project.id));
  ASSERT_FALSE(numbers.empty());
  for (std::size_t index = 1; index < numbers.size(); ++index) ASSERT_EQ(numbers[index], numbers[index - 1] + 1);
  ASSERT_TRUE(w().runUntil([&] { return lastFollowed >= numbers.back(); }, 30s));
  stopFollowing.cancel();
  ASSERT_TRUE(w().runUntil([&] { return followEnded; }, 10s));
  EXPECT_EQ(gaps, 0u);
  EXPECT_GT(followedLines * 97, 10 * kOneMiB) << "the follow crossed a rotation";

  w().run(next.teardown(project.id));
  EXPECT_THAT(processes::scanLogWriters(project.id), IsEmpty());
  EXPECT_FALSE(fs::exists(w().workspace.projectDir(project.id)));
}

TEST_F(AppLogTest, ARunawayBuildLeavesAtMostItsCapAndTheReleasesRemovalTakesTheRotatedFile) {
  records::Project project = w().addServerProject("noisy");
  w().run(w().deployer.deploy(project, w().commit(project, "quiet")));
  records::Project noisy = project;
  noisy.config.buildScript = "yes 'build output line' 2>/dev/null | head -n 2400000; echo last build line; exit 3";
  const std::string commit = w().commit(noisy, "noisy");
  EXPECT_THAT(w().failureOf(w().deployer.deploy(noisy, commit)), HasSubstr("exit code 3"));
  const fs::path buildLog = w().workspace.buildLogPath(project.id, releases::toReleaseId(commit, noisy.config));
  // Complete when the failure is told: the writer has written the last line.
  EXPECT_THAT(tailOf(buildLog, 100), EndsWith("build output line\nlast build line\n"));
  EXPECT_EQ(processes::keptLogFiles(buildLog), (std::vector<fs::path>{buildLog.string() + ".1", buildLog}));
  EXPECT_LE(fs::file_size(buildLog), 10 * kOneMiB);
  EXPECT_LE(fs::file_size(buildLog.string() + ".1"), 10 * kOneMiB);
  const std::string shown = logs(project.id, {"--build"});
  EXPECT_THAT(shown.substr(shown.size() - std::min<std::size_t>(shown.size(), 100)),
              EndsWith("build output line\nlast build line\n"));
  EXPECT_GT(shown.size(), 10 * kOneMiB) << "the rotated file comes first";

  // The next good release prunes the failed one, its rotated log with it.
  w().run(w().deployer.deploy(project, w().commit(project, "quiet again")));
  EXPECT_FALSE(fs::exists(buildLog));
  EXPECT_FALSE(fs::exists(buildLog.string() + ".1"));
  w().run(w().deployer.teardown(project.id));
}

}  // namespace
}  // namespace cairnfield::deploy
