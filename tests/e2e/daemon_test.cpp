// The product as users run it: the launcher packed with a bundle that points at loopback
// fixtures (the service with its code host, and the release mirror), `setup` from an empty home,
// and the daemon deploying, updating, restarting, reclaiming and tearing down real projects.
// The bundle shortens the heartbeat's pause to half a second, so a beat follows every change.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/files.hpp"
#include "agent/base/json.hpp"
#include "agent/host/caddy/admin_endpoint.hpp"
#include "agent/host/confine/landlock.hpp"
#include "agent/host/processes/log_pipe.hpp"
#include "agent/host/processes/process_scan.hpp"
#include "agent/host/processes/start_time.hpp"
#include "agent/records/deployment_record.hpp"
#include "agent/records/heartbeat_records.hpp"
#include "agent/state/credentials.hpp"
#include "agent/state/state_paths.hpp"
#include "tests/support/agent_home.hpp"
#include "tests/support/caddy_ports_lock.hpp"
#include "tests/support/debian_caddyfile.hpp"
#include "tests/support/git_host.hpp"
#include "tests/support/private_tmpfs.hpp"
#include "tests/support/proc_status.hpp"
#include "tests/support/process_sweep.hpp"
#include "tests/support/random_id.hpp"
#include "tests/support/release_mirror.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/sample_apps.hpp"
#include "tests/support/tagged_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"
#include "tests/support/through_caddy.hpp"

namespace cairnfield {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The part of `text` from the first `marker` on; empty without one.
std::string fromMarker(const std::string& text, const std::string& marker) {
  const auto at = text.find(marker);
  return at == std::string::npos ? std::string() : text.substr(at);
}

// Another program on a port that the web front expects for itself: every request, read whole, is
// answered 503 with `body`.
asio::awaitable<void> answerAsAnotherProgram(asio::local::stream_protocol::acceptor& acceptor, std::string body) {
  namespace http = boost::beast::http;
  for (;;) {
    auto socket =
        std::make_shared<asio::local::stream_protocol::socket>(co_await acceptor.async_accept(asio::use_awaitable));
    asio::co_spawn(
        acceptor.get_executor(),
        [socket, body]() -> asio::awaitable<void> {
          boost::beast::flat_buffer buffer;
          http::request<http::string_body> request;
          co_await http::async_read(*socket, buffer, request, asio::use_awaitable);
          http::response<http::string_body> response{http::status::service_unavailable, 11};
          response.body() = body;
          response.keep_alive(false);
          response.prepare_payload();
          co_await http::async_write(*socket, response, asio::use_awaitable);
          boost::system::error_code ignored;
          socket->shutdown(asio::local::stream_protocol::socket::shutdown_send, ignored);
        },
        asio::detached);
  }
}

// Makes a file immutable while it lives (no rename over it, not even by root), where the file
// system allows it; `applied` tells whether it did.
class ImmutableFile {
 public:
  explicit ImmutableFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    applied_ = fd_ >= 0 && setImmutable(true);
  }
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;
  ~ImmutableFile() {
    release();
    if (fd_ >= 0) ::close(fd_);
  }

  bool applied() const { return applied_; }

  // Makes the file ordinary again.
  void release() {
    if (applied_) setImmutable(false);
    applied_ = false;
  }

 private:
  bool setImmutable(bool on) {
    int flags = 0;
    if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }

  int fd_;
  bool applied_ = false;
};

class DaemonEndToEnd : public ::testing::Test {
 protected:
  DaemonEndToEnd() {
    host.service.setDeviceCodeTiming(900, 0);
    host.service.approve();
    agentHome.useBundle(testing::withQuickBeats(
        testing::testBundle(host.service.baseUrl(), mirror.caddyReleaseBase(), mirror.miseReleaseBase())));
  }

  ~DaemonEndToEnd() override {
    daemon.reset();
    // The applications of this test's projects; Caddy and the shells go with the sweep.
    for (const auto& row : processes::scanProcDirectory()) {
      for (const auto& id : row.projectIds) {
        if (ids_.contains(id)) ::kill(row.pid, SIGKILL);
      }
    }
  }

  // Runs the fixtures' loop until `done` holds or `limit` passes, looking for tokens on every
  // process's command line as it goes, asking again after each step or, with `askEvery`, after that
  // long; true when `done` holds.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds askEvery = std::chrono::milliseconds(0)) {
    auto lastScan = std::chrono::steady_clock::now() - 1s;
    return testing::runUntil(
        loop,
        [&] {
          if (std::chrono::steady_clock::now() - lastScan >= 100ms) {
            lastScan = std::chrono::steady_clock::now();
            scanCommandLines();
          }
          return done();
        },
        limit, askEvery);
  }

  // The tokens the service has handed out so far: sessions, agent tokens and Git tokens.
  std::vector<std::string> secrets() const {
    std::vector<std::string> all = host.service.accessTokens();
    for (const auto* list : {&host.service.agentTokens(), &host.service.gitTokens()}) {
      all.insert(all.end(), list->begin(), list->end());
    }
    return all;
  }

  void scanCommandLines() {
    const auto tokens = secrets();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string commandLine;
      try {
        commandLine = testing::readFile(entry.path() / "cmdline");
      } catch (const std::exception&) {
        continue;  // the process ended while it was read
      }
      for (const auto& token : tokens) {
        if (!token.empty() && commandLine.find(token) != std::string::npos) exposed.insert(commandLine);
      }
    }
  }

  // Runs the launcher with `arguments` to its end; returns its exit status and output.
  std::pair<int, std::string> runToEnd(const std::vector<std::string>& arguments, const std::string& logName,
                                       std::chrono::milliseconds limit = 120s) {
    const auto run = agentHome.start(arguments, logName);
    if (!waitFor([&] { return !run->running(); }, limit)) return {-1, run->output()};
    return {*run->exitStatus(), run->output()};
  }

  // Starts the daemon in the background (a daemon still running is killed first).
  void startDaemon() {
    daemon.reset();
    daemon = agentHome.start({}, "daemon-" + std::to_string(++daemons_) + ".log");
  }

  // A project of a repository of its own: the sample server on a free port, or its static site.
  records::Project addProject(const std::string& name, bool asStatic) {
    records::Project project = host.addProject("acme", name);
    project.id = testing::randomProjectId();
    ids_.insert(project.id);
    project.config = testing::sampleServerConfig(project.config, name + ".example.com", testing::freePort());
    if (asStatic) project.config = testing::sampleStaticConfig(project.config);
    return project;
  }

  std::string commit(const records::Project& project, const std::string& message) {
    return host.repos.commit(project.owner + "/" + project.repoName + ".git", "main", testing::sampleAppFiles(message),
                             message);
  }

  // What the service assigns from the next beat on.
  void assign(const std::vector<records::Project>& projects) {
    Json list = Json::array();
    for (const auto& project : projects) list.push_back(project.toJson());
    host.service.setProjects(list);
  }

  // True once Caddy answers for the development name of `domain` with `body`.
  bool serves(const std::string& devHost, const std::string& body, std::chrono::milliseconds limit = 60s) {
    return waitFor([&] { return answers(devHost, body); }, limit, testing::kAskCaddyEvery);
  }

  bool answers(const std::string& devHost, const std::string& body) {
    return testing::answersThroughCaddy(loop, devHost, body);
  }

  // Waits until the service has answered `count` more heartbeats than now.
  bool awaitBeats(std::size_t count, std::chrono::milliseconds limit = 30s) {
    const std::size_t target = host.service.heartbeats().size() + count;
    return waitFor([&] { return host.service.heartbeats().size() >= target; }, limit);
  }

  std::optional<records::DeploymentRecord> recordOf(const std::string& projectId) const {
    const std::string text = testing::readFile(paths.stateDir() / "deployments.json");
    if (text.empty()) return std::nullopt;
    const Json stored = Json::parse(text, nullptr, false);
    if (!stored.is_object() || !stored.contains(projectId)) return std::nullopt;
    return records::DeploymentRecord::validate(stored.at(projectId));
  }

  // The live processes tagged with the project.
  std::size_t taggedProcesses(const std::string& projectId) const {
    std::size_t count = 0;
    for (const auto& row : processes::scanProcDirectory()) {
      for (const auto& id : row.projectIds) count += id == projectId;
    }
    return count;
  }

  // Runs `setup`, which must succeed, and puts this machine's Caddyfile in place.
  void setUpMachine() {
    const auto [status, output] = runToEnd({"setup"}, "setup.log");
    ASSERT_EQ(status, 0) << output;
    testing::writeDebianCaddyfile(paths.stateDir() / "caddy");
  }

  // Kills the processes tagged with `projectId` when the test ends.
  void track(const std::string& projectId) { ids_.insert(projectId); }

  testing::TempDir dir;
  testing::CaddyPortsLock portsLock{testing::CaddyPortsLock::Holder::wholeAgent};
  testing::ProcessSweep sweep{dir.path().string()};
  asio::io_context loop;
  testing::GitHost host{loop.get_executor(), dir / "remote"};
  testing::ReleaseMirror mirror{loop.get_executor()};
  testing::AgentHome agentHome{dir.path(), {.agent = CAIRNFIELD_AGENT_PATH, .packer = CAIRNFIELD_PACK_PATH}};
  const StatePaths& paths = agentHome.paths();
  std::unique_ptr<testing::LaunchedProgram> daemon;
  // Command lines that held a token.
  std::set<std::string> exposed;

 private:
  std::set<std::string> ids_;
  int daemons_ = 0;
};

TEST_F(DaemonEndToEnd, SetupInstallsTheToolsSignsInAndRegistersFromAnEmptyHome) {
  const auto [status, output] = runToEnd({"setup"}, "setup.log");
  ASSERT_EQ(status, 0) << output;
  EXPECT_THAT(output, HasSubstr("downloading " + mirror.caddyReleaseBase()));
  EXPECT_THAT(output, HasSubstr("downloading " + mirror.miseReleaseBase()));
  EXPECT_THAT(output, HasSubstr("WDJB-MJHT")) << "the device flow shows the user code";
  EXPECT_THAT(output, HasSubstr("registered as "));
  EXPECT_EQ(host.service.callCount("register"), 1u);
  EXPECT_EQ(testing::modeOf(paths.stateDir() / "agent.json"), 0600u);
  const auto identity = loadAgentIdentity(paths);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->id, host.service.agentId());
  for (const auto& token : secrets()) EXPECT_THAT(output, Not(HasSubstr(token)));
  EXPECT_THAT(exposed, ::testing::IsEmpty());
}

TEST_F(DaemonEndToEnd, ADaemonStartedBeforeSetupEndsBeforeItDownloadsOrStartsAnything) {
  testing::writeDebianCaddyfile(paths.stateDir() / "caddy");
  const auto [status, output] = runToEnd({}, "daemon.log");
  EXPECT_EQ(status, 1) << output;
  EXPECT_THAT(output, HasSubstr("not registered. run `cairnfield setup` first."));
  EXPECT_THAT(output, Not(HasSubstr("downloading")));
  EXPECT_THAT(output, Not(HasSubstr("caddy")));
  EXPECT_FALSE(fs::exists(paths.stateDir() / "caddy" / "caddy"));
  EXPECT_EQ(host.service.callCount("heartbeat"), 0u);
}

TEST_F(DaemonEndToEnd, ADaemonWhoseWebFrontCannotStartEndsBeforeItsFirstBeat) {
  ASSERT_NO_FATAL_FAILURE(setUpMachine());
  const fs::path caddy = paths.stateDir() / "caddy" / "caddy";
  const fs::path installed = dir / "caddy-installed";
  fs::rename(caddy, installed);
  const std::string marker = "🛜 🚨 failed to start caddy";

  // A download cut short: the executable's first pages only.
  testing::writeFile(caddy, testing::readFile(installed).substr(0, 4096));
  fs::permissions(caddy, fs::perms::owner_all);
  {
    const auto [status, output] = runToEnd({}, "truncated.log", 60s);
    EXPECT_EQ(status, 1) << output;
    EXPECT_THAT(fromMarker(output, marker), HasSubstr(caddy.string() + " validate")) << output;
  }

  // The real executable, but another program answers at Caddy's admin endpoint (the abstract
  // socket that the Caddyfile names) and refuses the new configuration.
  fs::remove(caddy);
  fs::rename(installed, caddy);
  std::string adminName = caddy::adminAddressFor(paths.stateDir() / "caddy").substr(std::string_view("unix/").size());
  adminName.front() = '\0';
  asio::local::stream_protocol::acceptor adminSocket(loop, asio::local::stream_protocol::endpoint(adminName));
  const std::string refusal = "this socket belongs to another program";
  asio::co_spawn(loop, answerAsAnotherProgram(adminSocket, refusal), asio::detached);
  {
    const auto [status, output] = runToEnd({}, "admin-taken.log", 60s);
    EXPECT_EQ(status, 1) << output;
    const std::string failure = fromMarker(output, marker);
    EXPECT_THAT(failure, HasSubstr(caddy.string() + " reload")) << output;
    EXPECT_THAT(failure, HasSubstr(refusal)) << output;
  }
  EXPECT_EQ(host.service.callCount("heartbeat"), 0u);
}

TEST_F(DaemonEndToEnd, ADaemonServesItsStoredAssignmentsWhileTheServiceFails) {
  ASSERT_NO_FATAL_FAILURE(setUpMachine());
  records::Project stored = addProject("stored", /*asStatic=*/false);
  commit(stored, "from the stored list");
  // Every beat fails, so the agent learns of the project only from the list on disk; the service
  // still hands out Git tokens for it.
  testing::writeFile(paths.assignmentsFile(), records::AssignmentsRecord{{stored}}.toJson().dump());
  assign({stored});
  host.service.misbehave("heartbeat", testing::Reply::json(R"({"error":"internal"})", 500));
  startDaemon();
  ASSERT_TRUE(serves("stored-example-com.localhost", "from the stored list")) << daemon->output();

  // Failed beats leave the project alone.
  const std::size_t target = host.service.callCount("heartbeat") + 3;
  ASSERT_TRUE(waitFor([&] { return host.service.callCount("heartbeat") >= target; }, 30s));
  EXPECT_THAT(daemon->output(), HasSubstr("heartbeat failed"));
  EXPECT_TRUE(answers("stored-example-com.localhost", "from the stored list"));
  EXPECT_TRUE(recordOf(stored.id));
}

TEST_F(DaemonEndToEnd, TheDaemonKeepsAssignedProjectsLiveAndTearsDownTheRest) {
  setUpMachine();
  records::Project shop = addProject("shop", /*asStatic=*/true);
  records::Project api = addProject("api", /*asStatic=*/false);
  commit(shop, "<h1>shop</h1>");
  const std::string v1 = commit(api, "version one");
  assign({shop, api});
  startDaemon();
  ASSERT_TRUE(serves("shop-example-com.localhost", "<h1>shop</h1>")) << daemon->output();
  ASSERT_TRUE(serves("api-example-com.localhost", "version one")) << daemon->output();
  ASSERT_TRUE(waitFor([&] { return recordOf(api.id) && recordOf(api.id)->commitSha == v1; }, 10s));

  // A new commit goes live at the next beat.
  const std::string v2 = commit(api, "version two");
  ASSERT_TRUE(serves("api-example-com.localhost", "version two")) << daemon->output();
  ASSERT_TRUE(waitFor([&] { return recordOf(api.id) && recordOf(api.id)->commitSha == v2; }, 10s));

  // A dead application is started again.
  const auto live = recordOf(api.id);
  ASSERT_TRUE(live && live->process);
  ::kill(-live->process->pid, SIGKILL);
  ASSERT_TRUE(waitFor([&] { return recordOf(api.id) && recordOf(api.id)->process != live->process; }, 30s))
      << daemon->output();
  EXPECT_TRUE(serves("api-example-com.localhost", "version two"));

  // A reply that breaks the rules changes nothing.
  const std::string assignmentsBefore = testing::readFile(paths.stateDir() / "assignments.json");
  Json broken = Json::array({shop.toJson(), api.toJson()});
  broken[1]["config"]["port"] = "eighty";
  host.service.setProjects(broken);
  ASSERT_TRUE(awaitBeats(2));
  EXPECT_THAT(daemon->output(), HasSubstr("heartbeat failed"));
  EXPECT_EQ(testing::readFile(paths.stateDir() / "assignments.json"), assignmentsBefore);
  EXPECT_TRUE(answers("shop-example-com.localhost", "<h1>shop</h1>"));
  EXPECT_TRUE(answers("api-example-com.localhost", "version two"));

  // Disabled: torn down. Unassigned: torn down.
  records::Project disabled = shop;
  disabled.config.enabled = false;
  assign({disabled, api});
  ASSERT_TRUE(waitFor([&] { return !recordOf(shop.id) && !answers("shop-example-com.localhost", "<h1>shop</h1>"); },
                      30s, testing::kAskCaddyEvery))
      << daemon->output();
  assign({});
  ASSERT_TRUE(waitFor([&] { return !recordOf(api.id); }, 30s)) << daemon->output();
  // The project's directory goes last, after the record.
  EXPECT_TRUE(
      waitFor([&] { return !answers("api-example-com.localhost", "version two"); }, 10s, testing::kAskCaddyEvery));
  EXPECT_TRUE(waitFor([&] { return taggedProcesses(api.id) == 0; }, 10s));
  EXPECT_TRUE(waitFor([&] { return processes::scanLogWriters(api.id).empty(); }, 10s));
  EXPECT_TRUE(waitFor([&] { return !fs::exists(paths.stateDir() / "projects" / api.id); }, 10s));

  // No token on any command line, in the Git configuration or in the daemon's output.
  EXPECT_THAT(exposed, ::testing::IsEmpty());
  ASSERT_FALSE(host.service.gitTokens().empty());
  for (const auto& token : secrets()) EXPECT_THAT(daemon->output(), Not(HasSubstr(token)));
}

TEST_F(DaemonEndToEnd, ADaemonKilledAndStartedAgainReclaimsItsApplications) {
  setUpMachine();
  records::Project api = addProject("kept", /*asStatic=*/false);
  commit(api, "still here");
  assign({api});
  startDaemon();
  ASSERT_TRUE(serves("kept-example-com.localhost", "still here")) << daemon->output();
  // The record is written once the web front has taken the site, a moment after it serves.
  ASSERT_TRUE(waitFor([&] { return recordOf(api.id) && recordOf(api.id)->process; }, 10s)) << daemon->output();
  const auto record = recordOf(api.id);
  // The application's output goes through a log writer of its own, which no daemon's end stops.
  ASSERT_TRUE(waitFor([&] { return processes::scanLogWriters(api.id).size() == 1; }, 10s));
  const std::vector<int> writers = processes::scanLogWriters(api.id);

  // Killed outright, with a tagged orphan left from another project: the application is
  // reclaimed and never started twice; the orphan is stopped.
  daemon->signal(SIGKILL, /*group=*/true);
  ASSERT_TRUE(waitFor([&] { return !daemon->running(); }, 10s));
  const std::string orphanProject = testing::randomProjectId();
  const processes::ProcessHandle orphan =
      testing::startTaggedProcess(loop.get_executor(), dir.path(), orphanProject, "sleep 600 & wait");
  track(orphanProject);

  startDaemon();
  ASSERT_TRUE(waitFor([&] { return daemon->output().find("heartbeat completed") != std::string::npos; }, 30s))
      << daemon->output();
  ASSERT_TRUE(awaitBeats(3));
  EXPECT_THAT(daemon->output(),
              HasSubstr("♻️ reclaimed process " + std::to_string(record->process->pid) + " for project " + api.id));
  EXPECT_EQ(recordOf(api.id), record) << "the same process, not a new one";
  EXPECT_EQ(processes::scanLogWriters(api.id), writers) << "the same log writer";
  EXPECT_TRUE(processes::isAlive(*record->process));
  EXPECT_TRUE(waitFor([&] { return !processes::readStartTime(orphan.pid); }, 10s));
  EXPECT_TRUE(answers("kept-example-com.localhost", "still here"));
  const std::string gitConfig = testing::readFile(paths.stateDir() / "projects" / api.id / "repo.git" / "config");
  ASSERT_FALSE(gitConfig.empty());
  for (const auto& token : secrets()) EXPECT_THAT(gitConfig, Not(HasSubstr(token)));

  // SIGTERM through the launcher ends the daemon with status 0; the application and Caddy stay.
  daemon->signal(SIGTERM);
  ASSERT_TRUE(waitFor([&] { return !daemon->running(); }, 10s));
  EXPECT_EQ(daemon->exitStatus(), 0) << daemon->output();
  EXPECT_THAT(daemon->output(), HasSubstr("daemon stopped; the applications and the web server keep running"));
  EXPECT_TRUE(processes::isAlive(*record->process));
  EXPECT_TRUE(answers("kept-example-com.localhost", "still here"));
}

TEST_F(DaemonEndToEnd, ADaemonThatCannotWriteItsRecordsEndsAndTheNextOneStartsFromTheLastGoodFile) {
  ASSERT_NO_FATAL_FAILURE(setUpMachine());
  records::Project api = addProject("stuck", /*asStatic=*/false);
  const std::string v1 = commit(api, "first words");
  assign({api});
  startDaemon();
  ASSERT_TRUE(serves("stuck-example-com.localhost", "first words")) << daemon->output();
  ASSERT_TRUE(waitFor([&] { return recordOf(api.id) && recordOf(api.id)->process; }, 10s)) << daemon->output();
  const std::string lastGood = testing::readFile(paths.deploymentsFile());
  const std::size_t oneCopy = taggedProcesses(api.id);

  // The next deploy goes live, then its record cannot be written: the daemon says so once and
  // ends with status 1, claiming neither success nor a failed deploy.
  ImmutableFile stuck(paths.deploymentsFile());
  if (!stuck.applied()) GTEST_SKIP() << "this file system cannot make a file immutable";
  const std::string v2 = commit(api, "second words");
  ASSERT_TRUE(waitFor([&] { return !daemon->running(); }, 90s)) << daemon->output();
  EXPECT_EQ(daemon->exitStatus(), 1) << daemon->output();
  const std::string output = daemon->output();
  const std::string failed =
      "🚨 failed to write " + paths.deploymentsFile().string() + " to disk. this is a critical bug. exiting now";
  EXPECT_THAT(output, HasSubstr("stuck live at")) << output;
  EXPECT_THAT(fromMarker(output, failed), HasSubstr("Operation not permitted")) << output;
  EXPECT_EQ(output.find(failed), output.rfind(failed)) << "one message, then the end";
  EXPECT_THAT(output, Not(HasSubstr("✅ deployed stuck@" + v2)));
  EXPECT_THAT(output, Not(HasSubstr("deploy failed")));
  EXPECT_EQ(testing::readFile(paths.deploymentsFile()), lastGood);
  EXPECT_TRUE(answers("stuck-example-com.localhost", "second words")) << "the application keeps serving" << output;

  // With the fault gone, the next daemon starts from the file as it was and serves the head.
  stuck.release();
  startDaemon();
  ASSERT_TRUE(serves("stuck-example-com.localhost", "second words")) << daemon->output();
  ASSERT_TRUE(waitFor([&] { return recordOf(api.id) && recordOf(api.id)->commitSha == v2; }, 30s)) << daemon->output();
  EXPECT_EQ(taggedProcesses(api.id), oneCopy) << "no second copy of the application";
  EXPECT_NE(v1, v2);
}

TEST_F(DaemonEndToEnd, OneDaemonPerHomeAndNoneOutlivesItsLauncher) {
  ASSERT_NO_FATAL_FAILURE(setUpMachine());
  records::Project api = addProject("alone", /*asStatic=*/false);
  commit(api, "only one");
  assign({api});
  startDaemon();
  ASSERT_TRUE(serves("alone-example-com.localhost", "only one")) << daemon->output();
  ASSERT_TRUE(waitFor([&] { return recordOf(api.id) && recordOf(api.id)->process; }, 10s)) << daemon->output();
  const auto record = recordOf(api.id);
  const std::optional<pid_t> agent = testing::childOf(daemon->pid());
  ASSERT_TRUE(agent);

  // A second daemon on the same home is refused before it touches anything; the first one, its
  // application and Caddy go on as before. setup and whoami are not daemons.
  {
    const auto [status, output] = runToEnd({}, "second-daemon.log", 30s);
    EXPECT_EQ(status, 1) << output;
    EXPECT_THAT(output, HasSubstr("🚨 another daemon (pid " + std::to_string(*agent) + ") is running on " +
                                  paths.stateDir().string() + ". only one daemon may run per state directory"));
    for (const char* untouched : {"reclaim", "caddy", "heartbeat", "orphan", "⚙️"}) {
      EXPECT_THAT(output, Not(HasSubstr(untouched))) << output;
    }
  }
  for (const char* command : {"whoami", "setup"}) {
    const auto [status, output] = runToEnd({command}, std::string(command) + ".log");
    EXPECT_EQ(status, 0) << command << ": " << output;
  }
  ASSERT_TRUE(awaitBeats(2));
  EXPECT_TRUE(daemon->running());
  EXPECT_EQ(recordOf(api.id), record);
  EXPECT_TRUE(answers("alone-example-com.localhost", "only one"));

  // The launcher killed outright takes its agent with it, which ends as on Ctrl-C: the application
  // stays, and the next daemon is not refused.
  daemon->signal(SIGKILL);
  ASSERT_TRUE(waitFor([&] { return !daemon->running() && !processes::readStartTime(*agent); }, 15s))
      << daemon->output();
  EXPECT_THAT(daemon->output(), HasSubstr("daemon stopped; the applications and the web server keep running"));
  EXPECT_TRUE(processes::isAlive(*record->process));
  startDaemon();
  ASSERT_TRUE(waitFor([&] { return daemon->output().find("heartbeat completed") != std::string::npos; }, 30s))
      << daemon->output();
  EXPECT_THAT(daemon->output(),
              HasSubstr("♻️ reclaimed process " + std::to_string(record->process->pid) + " for project " + api.id));
  EXPECT_TRUE(answers("alone-example-com.localhost", "only one"));
}

TEST_F(DaemonEndToEnd, TheDaemonSaysHowItsApplicationsRunAndAConfinedOneCannotReadAgentJson) {
  ASSERT_NO_FATAL_FAILURE(setUpMachine());
  records::Project api = addProject("closed", /*asStatic=*/false);
  // The application answers with what reading the agent's identity came to.
  std::map<std::string, std::string> files = testing::sampleAppFiles("unused");
  files["server.js"] =
      "const fs = require('fs');\n"
      "const file = " +
      Json(paths.agentFile().string()).dump() +
      ";\n"
      "require('http').createServer((req, res) => {\n"
      "  let outcome = 'read';\n"
      "  try { fs.readFileSync(file); } catch (error) { outcome = error.code; }\n"
      "  res.end('agent.json: ' + outcome + ' ' + fs.readFileSync('message.txt', 'utf8'));\n"
      "}).listen(Number(process.env.PORT), '127.0.0.1');\n";
  const std::string repository = api.owner + "/" + api.repoName + ".git";
  files["message.txt"] = "unconfined";
  host.repos.commit(repository, "main", files, "unconfined");
  assign({api});

  // A kernel without Landlock, as the bundle can make it: said once, and the deploy goes on as ever.
  Json bundle = testing::withQuickBeats(
      testing::testBundle(host.service.baseUrl(), mirror.caddyReleaseBase(), mirror.miseReleaseBase()));
  bundle["LANDLOCK_ABI_LIMIT"] = 0;
  agentHome.useBundle(bundle);
  startDaemon();
  ASSERT_TRUE(serves("closed-example-com.localhost", "agent.json: read unconfined")) << daemon->output();
  const std::string unconfined =
      "🔓 applications run unconfined: Landlock is not available: the settings bundle "
      "turns it off (LANDLOCK_ABI_LIMIT 0)";
  EXPECT_THAT(daemon->output(), HasSubstr(unconfined));
  EXPECT_EQ(daemon->output().find(unconfined), daemon->output().rfind(unconfined)) << "once";
  daemon->signal(SIGTERM);
  ASSERT_TRUE(waitFor([&] { return !daemon->running(); }, 10s));

  // The product's bundle: the kernel's own Landlock, for the next release.
  bundle.erase("LANDLOCK_ABI_LIMIT");
  agentHome.useBundle(bundle);
  files["message.txt"] = "confined";
  host.repos.commit(repository, "main", files, "confined");
  startDaemon();
  const confine::LandlockSupport landlock = confine::probeLandlock();
  if (landlock.abi == 0) {
    ASSERT_TRUE(serves("closed-example-com.localhost", "agent.json: read confined")) << daemon->output();
    EXPECT_THAT(daemon->output(),
                HasSubstr("🔓 applications run unconfined: Landlock is not available: " + landlock.unavailableReason));
    GTEST_SKIP() << "the kernel has no Landlock: " << landlock.unavailableReason;
  }
  ASSERT_TRUE(serves("closed-example-com.localhost", "agent.json: EACCES confined")) << daemon->output();
  EXPECT_THAT(daemon->output(), HasSubstr("🔒 applications confined: files"));
  EXPECT_THAT(daemon->output(), HasSubstr("(Landlock ABI " + std::to_string(landlock.abi) + ")"));
  // The daemon still finds, and stops, what it confined.
  assign({});
  ASSERT_TRUE(waitFor([&] { return !recordOf(api.id); }, 30s)) << daemon->output();
  EXPECT_TRUE(waitFor([&] { return taggedProcesses(api.id) == 0; }, 10s));
}

// A small disk for the state directory: a tmpfs of 64 MiB of the test's own, the tools (Caddy and
// mise, 190 MiB together) bound in from the machine's disk, and a floor of 16 MiB for deploys.
constexpr std::uint64_t kSmallDisk = 64 * 1024 * 1024;
constexpr int kSmallFloorMb = 16;

// How many times `text` holds `part`.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(DaemonEndToEnd, AFullDiskPostponesDeploysUntilThereIsRoomAndNeverEndsTheDaemon) {
  testing::PrivateTmpfs disk(
      paths.stateDir(), kSmallDisk,
      {{dir / "tools" / "caddy", paths.stateDir() / "caddy"}, {dir / "tools" / "mise", paths.stateDir() / "mise"}});
  if (disk.refusal()) GTEST_SKIP() << "no tmpfs of its own for the state directory: " << *disk.refusal();
  Json bundle = testing::withQuickBeats(
      testing::testBundle(host.service.baseUrl(), mirror.caddyReleaseBase(), mirror.miseReleaseBase()));
  bundle["MIN_FREE_DISK_MB"] = kSmallFloorMb;
  agentHome.useBundle(bundle);
  ASSERT_NO_FATAL_FAILURE(setUpMachine());
  records::Project api = addProject("roomy", /*asStatic=*/false);
  const std::string v1 = commit(api, "first words");
  assign({api});
  startDaemon();
  ASSERT_TRUE(serves("roomy-example-com.localhost", "first words")) << daemon->output();
  ASSERT_TRUE(waitFor([&] { return recordOf(api.id) && recordOf(api.id)->process; }, 10s)) << daemon->output();
  EXPECT_TRUE(fs::exists(paths.reserveFile())) << "the daemon keeps its reserve";

  // Below the floor: the next commit waits, said once; the daemon beats on and the live release serves.
  const fs::path filler = paths.stateDir() / "filler";
  testing::fillUntilFree(filler, (kSmallFloorMb - 6) * 1024 * 1024);
  const std::string v2 = commit(api, "second words");
  const std::string postponed = "⏸️ roomy@" + v2 + " postponed: ";
  ASSERT_TRUE(waitFor([&] { return daemon->output().find(postponed) != std::string::npos; }, 90s)) << daemon->output();
  ASSERT_TRUE(awaitBeats(4)) << daemon->output();
  const std::string output = daemon->output();
  EXPECT_TRUE(std::regex_search(output, std::regex("⏸️ roomy@" + v2 + " postponed: [0-9]+ MiB free under " +
                                                   paths.stateDir().string() + ", needs 16 MiB\n")))
      << output;
  EXPECT_EQ(occurrences(output, postponed), 1u) << "once per commit, not at every pass";
  EXPECT_THAT(output, Not(HasSubstr("deploy failed")));
  EXPECT_TRUE(daemon->running());
  EXPECT_TRUE(answers("roomy-example-com.localhost", "first words"));
  // Every state file parses and names what runs.
  const auto kept = recordOf(api.id);
  ASSERT_TRUE(kept && kept->process) << testing::readFile(paths.deploymentsFile());
  EXPECT_EQ(kept->commitSha, v1);
  EXPECT_TRUE(processes::isAlive(*kept->process));
  EXPECT_EQ(
      records::AssignmentsRecord::validate(Json::parse(testing::readFile(paths.assignmentsFile()))).projects.at(0).id,
      api.id);
  const Json published = Json::parse(testing::readFile(paths.daemonStatusFile()));
  EXPECT_EQ(published["postponements"][api.id]["commitSha"], v2);
  EXPECT_EQ(published["postponements"][api.id]["neededMiB"], kSmallFloorMb);
  EXPECT_TRUE(published["failures"].empty());
  {
    const auto [status, shown] = runToEnd({"status", "--json"}, "status.log", 60s);
    ASSERT_EQ(status, 0) << shown;
    const Json report = Json::parse(shown.substr(shown.find('{')));
    EXPECT_EQ(report["projects"][0]["state"], "postponed") << shown;
    EXPECT_EQ(report["projects"][0]["postponement"]["neededMiB"], kSmallFloorMb) << shown;
    const auto [tableStatus, table] = runToEnd({"status"}, "status-table.log", 60s);
    EXPECT_THAT(table, HasSubstr("postponed " + v2.substr(0, 7) + " (")) << table;
    EXPECT_THAT(table, HasSubstr(" MiB free, needs 16 MiB)")) << table;
  }

  // Room again: the commit goes live at the next pass, without a back-off, and the reserve is back.
  fs::remove(filler);
  ASSERT_TRUE(serves("roomy-example-com.localhost", "second words")) << daemon->output();
  ASSERT_TRUE(waitFor([&] { return recordOf(api.id) && recordOf(api.id)->commitSha == v2; }, 30s)) << daemon->output();
  EXPECT_THAT(daemon->output(), HasSubstr("▶️ roomy@" + v2 + " goes ahead: "));
  EXPECT_TRUE(fs::exists(paths.reserveFile()));
  EXPECT_TRUE(
      waitFor([&] { return Json::parse(testing::readFile(paths.daemonStatusFile()))["postponements"].empty(); }, 10s));

  // The disk filled to its last byte by a build (its project's home keeps the filler): postponed as
  // well, its half-built release removed, and the daemon stays up. The build fills once only.
  std::map<std::string, std::string> files = testing::sampleAppFiles("third words");
  files["build.js"] =
      "{\n"
      "  const files = require('fs');\n"
      "  const marker = process.env.HOME + '/filled-once';\n"
      "  if (!files.existsSync(marker)) {\n"
      "    files.writeFileSync(marker, '');\n"
      "    const fd = files.openSync(process.env.HOME + '/filler', 'a');\n"
      "    const chunk = Buffer.alloc(1 << 16, 120);\n"
      "    for (;;) files.writeSync(fd, chunk);\n"
      "  }\n"
      "}\n" +
      files["build.js"];
  const std::string v3 = host.repos.commit(api.owner + "/" + api.repoName + ".git", "main", files, "third words");
  const fs::path projectHome = paths.projectsDir() / api.id / "home";
  ASSERT_TRUE(
      waitFor([&] { return daemon->output().find("⏸️ roomy@" + v3 + " postponed: ") != std::string::npos; }, 120s))
      << daemon->output();
  EXPECT_TRUE(fs::exists(projectHome / "filler"));
  ASSERT_TRUE(awaitBeats(3)) << daemon->output();
  EXPECT_TRUE(daemon->running()) << daemon->output();
  EXPECT_THAT(daemon->output(), Not(HasSubstr("deploy failed")));
  EXPECT_THAT(daemon->output(), Not(HasSubstr("critical bug")));
  EXPECT_TRUE(answers("roomy-example-com.localhost", "second words"));
  EXPECT_EQ(recordOf(api.id)->commitSha, v2);
  std::size_t releases = 0;
  for (const auto& entry : fs::directory_iterator(paths.projectsDir() / api.id / "releases")) {
    releases += entry.is_directory();
  }
  EXPECT_EQ(releases, 1u) << "the half-built release is gone, the live one kept";

  fs::remove(projectHome / "filler");
  ASSERT_TRUE(serves("roomy-example-com.localhost", "third words")) << daemon->output();
  ASSERT_TRUE(waitFor([&] { return recordOf(api.id) && recordOf(api.id)->commitSha == v3; }, 30s)) << daemon->output();
  EXPECT_TRUE(daemon->running());

  // The disk filled between the floor check and the record's write: a build that fills it to its
  // last byte and still succeeds. The first write that finds the disk full gives up the reserve.
  // The record that names the new release is then written in that room, or, when the build took
  // that room too, the release gives way to the previous one and waits for space. The daemon stays
  // up either way.
  ASSERT_TRUE(waitFor([&] { return fs::exists(paths.reserveFile()); }, 30s)) << "the reserve is made again";
  files = testing::sampleAppFiles("fourth words");
  files["build.js"] +=
      "{\n"
      "  const files = require('fs');\n"
      "  const fd = files.openSync(process.env.HOME + '/filler', 'a');\n"
      "  const chunk = Buffer.alloc(1 << 16, 120);\n"
      "  try { for (;;) files.writeSync(fd, chunk); } catch (error) { console.log('disk full: ' + error.code); }\n"
      "}\n";
  const std::string v4 = host.repos.commit(api.owner + "/" + api.repoName + ".git", "main", files, "fourth words");
  const std::string waits = "⏸️ roomy@" + v4 + " postponed: ";
  const auto recordHolds = [&](const std::string& commitSha) {
    const auto record = recordOf(api.id);
    return record && record->commitSha == commitSha;
  };
  ASSERT_TRUE(waitFor([&] { return daemon->output().find(waits) != std::string::npos || recordHolds(v4); }, 120s))
      << daemon->output();
  if (recordHolds(v4)) {
    const auto filled = recordOf(api.id);
    ASSERT_TRUE(filled->process) << testing::readFile(paths.deploymentsFile());
    EXPECT_TRUE(processes::isAlive(*filled->process)) << "the record names the process that serves";
    EXPECT_TRUE(answers("roomy-example-com.localhost", "fourth words")) << daemon->output();
  } else {
    EXPECT_TRUE(recordHolds(v3));
    EXPECT_TRUE(answers("roomy-example-com.localhost", "third words")) << daemon->output();
  }
  EXPECT_THAT(daemon->output(), HasSubstr(": gave up the 4 MiB reserve to write "));
  ASSERT_TRUE(awaitBeats(2)) << daemon->output();
  EXPECT_TRUE(daemon->running()) << daemon->output();
  EXPECT_THAT(daemon->output(), Not(HasSubstr("critical bug")));
  fs::remove(projectHome / "filler");
  ASSERT_TRUE(serves("roomy-example-com.localhost", "fourth words")) << daemon->output();
  ASSERT_TRUE(waitFor([&] { return recordOf(api.id) && recordOf(api.id)->commitSha == v4; }, 30s)) << daemon->output();
  // The daemon ends before its disk goes.
  daemon.reset();
}

}  // namespace
}  // namespace cairnfield
