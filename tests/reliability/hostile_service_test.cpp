// The daemon against a deployment service that misbehaves: replies of gigabytes, bodies that
// trickle, broken and deeply nested JSON, redirect loops, TLS peers it must not trust, replies that
// change between beats, and a Git remote that stalls. Each case runs the built agent executable
// with a test bundle (beats 300 ms apart, each bounded by 2 s) in a temporary home and measures it
// from the outside: its peak resident memory (the daemon's VmHWM, reset when the misbehaviour
// starts; setup's as GNU time reports it), the longest call (from the service's record of arrivals
// and the times of the daemon's own log lines), that it still beats, and that its state files
// still validate and hold their last good values. The suite ends with a table of those figures,
// also written to <build>/test-artefacts/hostile-service.txt.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/base/json.hpp"
#include "agent/base/unique_fd.hpp"
#include "agent/host/git/git_access.hpp"
#include "agent/http/http_client.hpp"
#include "agent/records/credentials_records.hpp"
#include "agent/records/deployment_record.hpp"
#include "agent/records/heartbeat_records.hpp"
#include "agent/records/instant.hpp"
#include "agent/state/credentials.hpp"
#include "agent/state/state_paths.hpp"
#include "tests/support/agent_home.hpp"
#include "tests/support/caddy_ports_lock.hpp"
#include "tests/support/debian_caddyfile.hpp"
#include "tests/support/git_host.hpp"
#include "tests/support/log_tail.hpp"
#include "tests/support/proc_status.hpp"
#include "tests/support/process_sweep.hpp"
#include "tests/support/random_id.hpp"
#include "tests/support/release_mirror.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/sample_apps.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_certificates.hpp"
#include "tests/support/test_files.hpp"
#include "tests/support/through_caddy.hpp"

namespace cairnfield {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using testing::Reply;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The bundle's HEARTBEAT_PAUSE_MS and HEARTBEAT_LIMIT_MS. Under the sanitizers this test's own
// server, unoptimised and instrumented, takes a second or two to send 32 MiB, which must not run
// into the limit.
constexpr std::chrono::milliseconds kPause{300};
constexpr std::chrono::milliseconds kBeatLimit{kSanitized ? 5000 : 2000};
// Git's own low-speed limit, given to the daemon as GIT_HTTP_LOW_SPEED_TIME: a remote that sends
// less than a byte a second for this long fails the Git run.
constexpr int kGitStallSeconds = 2;
// What measuring from the outside adds to a call: the log's write and read, this process's turn
// on its loop, a loaded machine and the sanitizers' slowness.
constexpr std::chrono::milliseconds kSlack{1500};

// The bound on the daemon's peak resident memory while it meets a misbehaving service. It idles at
// some 10 MiB. A reply body is held in memory up to http::kMaxTextBytes (32 MiB), in a string that
// doubles as it grows: its last growth holds the old buffer beside the new one, and the allocator
// keeps the smaller buffers given back before (a chunked reply without end peaks at some 105 MiB).
// A decoded reply is bounded by kMaxJsonValues, a refusal's message by its cut. 128 MiB is that
// with some room; before those limits the same replies took the daemon to 280 to 650 MiB. Under
// the address sanitizer every allocation also costs shadow memory and red zones, and freed blocks
// wait in a quarantine (capped at 64 MiB for the daemon, see the home's variables).
constexpr double kPeakBoundMiB = kSanitized ? 384 : 128;

// One row of the figures table.
struct Figure {
  std::string name;
  double peakMiB = 0;
  double longestMs = 0;
  std::string outcome;
};

std::vector<Figure>& figures() {
  static std::vector<Figure> all;
  return all;
}

// Prints the figures of the cases that ran once the suite is done, and merges them into the table
// in the test artefacts: ctest runs every case in a process of its own, each adds or replaces its
// rows there, under a lock on the file.
class FiguresTable : public ::testing::Environment {
 public:
  void TearDown() override {
    if (figures().empty()) return;
    char line[512];
    std::vector<std::string> rows;
    for (const Figure& figure : figures()) {
      std::snprintf(line, sizeof line, "%-*s %10.1f %12.0f  %s", kNameWidth, figure.name.c_str(), figure.peakMiB,
                    figure.longestMs, figure.outcome.c_str());
      rows.emplace_back(line);
    }
    std::snprintf(line, sizeof line, "%-*s %10s %12s  %s", kNameWidth, "case", "peak MiB", "longest ms", "outcome");
    const std::string header = line;
    std::fputs((header + "\n").c_str(), stdout);
    for (const auto& row : rows) std::fputs((row + "\n").c_str(), stdout);

    const fs::path file = fs::path(CAIRNFIELD_TEST_ARTEFACTS) / "hostile-service.txt";
    std::error_code ignored;
    fs::create_directories(file.parent_path(), ignored);
    const UniqueFd lock(::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (lock) ::flock(lock.get(), LOCK_EX);
    // The rows already there keep their places; a case's new row replaces its old one.
    std::istringstream previous(testing::readFile(file));
    std::string text = header + "\n";
    std::string oldHeader;
    std::getline(previous, oldHeader);
    for (std::string row; std::getline(previous, row);) {
      const auto mine = std::find_if(rows.begin(), rows.end(), [&](const std::string& own) {
        return own.compare(0, kNameWidth, row, 0, kNameWidth) == 0;
      });
      if (mine == rows.end()) {
        if (!row.empty()) text += row + "\n";
        continue;
      }
      text += *mine + "\n";
      rows.erase(mine);
    }
    for (const auto& row : rows) text += row + "\n";
    testing::writeFile(file, text);
  }

 private:
  static constexpr int kNameWidth = 48;
};

[[maybe_unused]] const auto* const kFiguresTable = ::testing::AddGlobalTestEnvironment(new FiguresTable);

// Every case runs a whole agent, whose start stops the tagged processes of other tests and whose
// Caddy takes the fixed ports: the suite holds the ports lock as a whole agent, once for all its
// cases rather than once per case, so that other tests' turns do not come between them.
class PortsLockOfTheSuite : public ::testing::Environment {
 public:
  void SetUp() override { lock_.emplace(testing::CaddyPortsLock::Holder::wholeAgent); }
  void TearDown() override { lock_.reset(); }

 private:
  std::optional<testing::CaddyPortsLock> lock_;
};

[[maybe_unused]] const auto* const kPortsLock = ::testing::AddGlobalTestEnvironment(new PortsLockOfTheSuite);

// A case's name as a test name: its letters and digits.
std::string testName(const std::string& name) {
  std::string letters;
  for (const char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c))) letters += c;
  }
  return letters;
}

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The texts of the four state files, as they were at one moment.
struct StateFiles {
  std::string assignments;
  std::string deployments;
  std::string credentials;
  std::string agent;
};

class HostileService : public ::testing::Test {
 protected:
  HostileService() {
    // A token that is never reused: every reconcile pass asks the service for a new one.
    host.service.setGitTokenLifetime(30s);
    testing::writeDebianCaddyfile(paths.stateDir() / "caddy");
    // A redirect there comes back to the same route of the service: a loop.
    foreign.fallback([url = host.service.baseUrl()](testing::RecordedRequest request) -> asio::awaitable<Reply> {
      co_return Reply::redirect(307, url + request.target);
    });
  }

  ~HostileService() override {
    daemon.reset();
    log.reset();
  }

  // Registers the machine with `service` as setup would have: agent.json with a token that the
  // service knows, and a signed-in session in credentials.json.
  void registerWith(testing::FakeService& service) {
    saveAgentIdentity(paths, {service.agentId(), "hostile-test", service.issueAgentToken()});
    const auto tomorrow = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()) +
                          std::chrono::hours(24);
    saveCredentials(paths, {service.issueSession(), records::formatInstant(tomorrow)});
  }

  // Starts the agent with `arguments` against the service at `authBaseUrl`, its output in `logName`.
  // With `peakFile`, the agent runs under GNU time, which writes the agent's peak resident memory
  // in KiB there as it ends: a program started from this process directly begins its count with
  // this process's own peak, which its exec takes over.
  std::unique_ptr<testing::LaunchedProgram> launch(const std::string& authBaseUrl,
                                                   const std::vector<std::string>& arguments,
                                                   const std::string& logName,
                                                   const std::optional<fs::path>& peakFile = std::nullopt) {
    agentHome.useBundle(testing::withQuickBeats(
        testing::testBundle(authBaseUrl, mirror.caddyReleaseBase(), mirror.miseReleaseBase()), kPause, kBeatLimit));
    if (!peakFile) return agentHome.start(arguments, logName);
    std::vector<std::string> timed{"--quiet", "--format=%M", "--output=" + peakFile->string()};
    for (std::string& part : agentHome.command(arguments)) timed.push_back(std::move(part));
    return std::make_unique<testing::LaunchedProgram>("/usr/bin/time", timed, agentHome.environment(), dir / logName);
  }

  // Starts the daemon against `authBaseUrl` (the code host's service unless given).
  void startDaemon(std::optional<std::string> authBaseUrl = std::nullopt) {
    log.reset();
    daemonStarted_ = Clock::now();
    daemon = launch(authBaseUrl.value_or(host.service.baseUrl()), {}, "daemon.log");
    log = std::make_unique<testing::LogTail>(dir / "daemon.log");
  }

  // Runs the fixtures' loop until `done` holds or `limit` passes, asking again after each step or,
  // with `askEvery`, after that long; true when `done` holds.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds askEvery = std::chrono::milliseconds(0)) {
    return testing::runUntil(loop, done, limit, askEvery);
  }

  // Waits until the daemon's log has `count` lines with `text` from line `from` on.
  bool awaitLines(std::size_t from, const std::string& text, std::size_t count, std::chrono::milliseconds limit) {
    return waitFor([&] { return linesWith(from, text) >= count; }, limit);
  }

  std::size_t linesWith(std::size_t from, const std::string& text) const {
    std::size_t count = 0;
    for (const auto& line : log->since(from)) count += line.text.find(text) != std::string::npos;
    return count;
  }

  // Everything the daemon logged from line `from` on, each line after the milliseconds since the
  // daemon started, and whether it still runs.
  std::string logSince(std::size_t from) const {
    std::string text;
    if (!daemon->running()) text += "the daemon ended with status " + std::to_string(*daemon->exitStatus()) + "\n";
    for (const auto& line : log->since(from)) {
      text += "+" + std::to_string(static_cast<long>(millisecondsBetween(daemonStarted_, line.seen))) + " ms " +
              line.text + "\n";
    }
    return text;
  }

  // The longest call of `operation` that arrived at the service after `from`, up to the first line
  // of the daemon's log with `end` seen after its arrival; calls without such a line are left out.
  double longestCall(const testing::FakeService& service, const std::string& operation, Clock::time_point from,
                     const std::string& end) const {
    double longest = 0;
    const auto lines = log->since(0);
    for (const auto& call : service.calls()) {
      if (call.operation != operation || call.at < from) continue;
      const auto ended = std::find_if(lines.begin(), lines.end(), [&](const testing::LogTail::Line& line) {
        return line.seen >= call.at && line.text.find(end) != std::string::npos;
      });
      if (ended != lines.end()) longest = std::max(longest, millisecondsBetween(call.at, ended->seen));
    }
    return longest;
  }

  // The longest beat that ended from line `from` on: the time between two ends of a beat, less
  // the pause that separates them. Needs no record of the service, which a peer that the agent
  // refuses at the TLS handshake never gets.
  double longestBeat(std::size_t from) const {
    double longest = 0;
    std::optional<Clock::time_point> previous;
    for (const auto& line : log->since(from)) {
      if (!isBeatEnd(line.text)) continue;
      if (previous) longest = std::max(longest, millisecondsBetween(*previous, line.seen) - kPause.count());
      previous = line.seen;
    }
    return longest;
  }

  static bool isBeatEnd(const std::string& text) {
    return text.find("heartbeat completed") != std::string::npos ||
           text.find("heartbeat failed") != std::string::npos ||
           text.find("heartbeat took too long") != std::string::npos;
  }

  // Resets the daemon's peak resident memory to what it holds now.
  void resetPeak() const { std::ofstream("/proc/" + std::to_string(daemon->pid()) + "/clear_refs") << "5"; }

  double peakMiB(pid_t pid) const {
    const auto status = testing::procStatus(pid);
    return status.contains("VmHWM") ? status.at("VmHWM") / 1024 : -1;
  }

  StateFiles stateFiles() const {
    return {testing::readFile(paths.assignmentsFile()), testing::readFile(paths.deploymentsFile()),
            testing::readFile(paths.credentialsFile()), testing::readFile(paths.agentFile())};
  }

  // Each state file validates as its record and holds what `expected` holds.
  void expectStateKept(const StateFiles& expected) const {
    const StateFiles now = stateFiles();
    EXPECT_NO_THROW(records::AssignmentsRecord::validate(Json::parse(now.assignments)));
    EXPECT_NO_THROW(records::DeploymentsFile::validate(Json::parse(now.deployments)));
    EXPECT_NO_THROW(records::SessionCredentials::validate(Json::parse(now.credentials)));
    EXPECT_NO_THROW(records::AgentIdentity::validate(Json::parse(now.agent)));
    EXPECT_EQ(now.assignments, expected.assignments);
    EXPECT_EQ(now.deployments, expected.deployments);
    EXPECT_EQ(now.credentials, expected.credentials);
    EXPECT_EQ(now.agent, expected.agent);
  }

  // A static site of a repository of its own whose commits hold `dist/index.html`: no tools, no
  // scripts, so that its deploy is quick.
  records::Project addSite(const std::string& name) {
    records::Project project = host.addProject("acme", name);
    project.id = testing::randomProjectId();
    project.config = testing::sampleStaticConfig(project.config);
    project.config.domains = {name + ".example.com"};
    project.config.tools = "";
    project.config.installScript = "";
    project.config.buildScript = "";
    return project;
  }

  std::string commitSite(const records::Project& project, const std::string& page, const std::string& branch = "main") {
    return host.repos.commit(project.owner + "/" + project.repoName + ".git", branch, {{"dist/index.html", page}},
                             page);
  }

  // What the service assigns from the next beat on.
  void assign(const std::vector<records::Project>& projects) {
    Json list = Json::array();
    for (const auto& project : projects) list.push_back(project.toJson());
    host.service.setProjects(list);
  }

  static std::string devHost(const records::Project& project) {
    return project.config.domains.front().substr(0, project.config.domains.front().find('.')) +
           "-example-com.localhost";
  }

  bool answers(const records::Project& project, const std::string& body) {
    return testing::answersThroughCaddy(loop, devHost(project), body);
  }

  bool serves(const records::Project& project, const std::string& body, std::chrono::milliseconds limit = 60s) {
    return waitFor([&] { return answers(project, body); }, limit, testing::kAskCaddyEvery);
  }

  std::optional<records::DeploymentRecord> recordOf(const std::string& projectId) const {
    const Json stored = Json::parse(testing::readFile(paths.deploymentsFile()), nullptr, false);
    if (!stored.is_object() || !stored.contains(projectId)) return std::nullopt;
    return records::DeploymentRecord::validate(stored.at(projectId));
  }

  // Deploys `project` at a first commit and waits until Caddy serves it and its record is written;
  // returns the page it serves.
  std::string deployFirst(const records::Project& project) {
    const std::string page = "<h1>" + project.name + " one</h1>";
    const std::string sha = commitSite(project, page);
    EXPECT_TRUE(serves(project, page)) << daemon->output();
    EXPECT_TRUE(waitFor([&] { return recordOf(project.id) && recordOf(project.id)->commitSha == sha; }, 10s));
    return page;
  }

  testing::TempDir dir;
  testing::ProcessSweep sweep{dir.path().string()};
  asio::io_context loop;
  testing::GitHost host{loop.get_executor(), dir / "remote"};
  testing::ReleaseMirror mirror{loop.get_executor()};
  // A peer that the agent's calls with a token must never reach: redirects point at it.
  testing::HttpTestServer foreign{loop.get_executor()};
  // The agent itself, given the bundle: its own peak memory is what is measured.
  testing::AgentHome agentHome{dir.path(),
                               {.agent = CAIRNFIELD_AGENT_PATH,
                                .variables = {{"SSL_CERT_FILE", (dir / "authority.pem").string()},
                                              {"GIT_HTTP_LOW_SPEED_LIMIT", "1"},
                                              {"GIT_HTTP_LOW_SPEED_TIME", std::to_string(kGitStallSeconds)},
                                              {"ASAN_OPTIONS", "quarantine_size_mb=64"}}}};
  const StatePaths& paths = agentHome.paths();
  std::unique_ptr<testing::LaunchedProgram> daemon;
  std::unique_ptr<testing::LogTail> log;

 private:
  Clock::time_point daemonStarted_ = Clock::now();
};

// --- replies that break the rules of size, time, syntax or place, on the heartbeat and on the
// Git token route

struct BodyFault {
  const char* name;
  // The reply; `foreignUrl` is the route's address at the peer that the agent must not reach.
  std::function<Reply(const std::string& foreignUrl)> reply;
  // What the daemon logs about the refused heartbeat and the refused Git token.
  std::string heartbeatClue;
  std::string gitTokenClue;
};

std::string repeated(const std::string& piece, std::size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

const std::string kTooLarge = "is larger than " + std::to_string(http::kMaxTextBytes) + " bytes";
// A reply that cannot be decoded counts as null, which no record accepts.
const std::string kNotDecoded = "expected object, received null";

const BodyFault kBodyFaults[] = {
    {"gigabytes declared by Content-Length",
     [](const std::string&) {
       Reply reply = Reply::json(std::string(64 * 1024, ' '));
       reply.headers.emplace_back("Content-Length", std::to_string(8ull << 30));
       reply.endless = true;
       return reply;
     },
     kTooLarge, kTooLarge},
    {"gigabytes chunked without end",
     [](const std::string&) {
       Reply reply = Reply::json(std::string(64 * 1024, '['));
       reply.framing = testing::Framing::chunked;
       reply.endless = true;
       return reply;
     },
     kTooLarge, kTooLarge},
    {"a body that trickles, a byte per 250 ms",
     [](const std::string&) {
       Reply reply = Reply::json("{\"agentId\": \"");
       reply.framing = testing::Framing::chunked;
       reply.endless = true;
       reply.trickle = 250ms;
       return reply;
     },
     "heartbeat took too long to complete", "Request timed out after 10000ms"},
    {"broken JSON", [](const std::string&) { return Reply::json(R"({"agentId": "a", "projects": [{"id": )"); },
     kNotDecoded, kNotDecoded},
    {"JSON nested 4 million deep",
     [](const std::string&) { return Reply::json(std::string(4'000'000, '[') + std::string(4'000'000, ']')); },
     kNotDecoded, kNotDecoded},
    {"JSON of 10 million empty arrays",
     [](const std::string&) { return Reply::json("[" + repeated("[],", 10'000'000) + "[]]"); }, kNotDecoded,
     kNotDecoded},
    {"an error member of JSON nested 4 million deep",
     [](const std::string&) {
       return Reply::json(R"({"error":")" + std::string(4'000'000, '[') + std::string(4'000'000, ']') + R"("})", 500);
     },
     "[[[[… (8000000 bytes)", "[[[[… (8000000 bytes)"},
    {"an error page of 30 MiB", [](const std::string&) { return Reply::text(std::string(30 << 20, 'x'), 502); },
     "xxxx… (31457280 bytes)", "xxxx… (31457280 bytes)"},
    {"a redirect loop through a foreign peer",
     [](const std::string& foreignUrl) { return Reply::redirect(307, foreignUrl); }, "307 Temporary Redirect",
     "307 Temporary Redirect"},
};

void PrintTo(const BodyFault& fault, std::ostream* out) { *out << fault.name; }

class HostileReplies : public HostileService, public ::testing::WithParamInterface<BodyFault> {};

TEST_P(HostileReplies, AreRefusedWithBoundedMemoryAndTimeWhileTheStateStays) {
  const BodyFault& fault = GetParam();
  registerWith(host.service);
  const records::Project site = addSite("steady");
  assign({site});
  startDaemon();
  const std::string page = deployFirst(site);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(awaitLines(0, "heartbeat completed", 1, 10s)) << daemon->output();
  const StateFiles good = stateFiles();

  // The heartbeat misbehaves: two beats meet it.
  const auto heartbeatStart = Clock::now();
  const std::size_t heartbeatLine = log->size();
  resetPeak();
  host.service.misbehave("heartbeat", fault.reply(foreign.url("/api/cli/heartbeat")));
  ASSERT_TRUE(awaitLines(heartbeatLine, fault.heartbeatClue, 2, 30s)) << logSince(heartbeatLine);
  const double longestBeat = longestCall(host.service, "heartbeat", heartbeatStart, "heartbeat");

  // The heartbeat answers again, and the Git token route misbehaves: a reconcile pass meets it.
  const auto tokenStart = Clock::now();
  const std::size_t tokenLine = log->size();
  host.service.misbehave("heartbeat", std::nullopt);
  host.service.misbehave("git token", fault.reply(foreign.url("/api/cli/git/token")));
  ASSERT_TRUE(awaitLines(tokenLine, "failed to resolve main for " + site.name, 1, 30s)) << logSince(tokenLine);
  EXPECT_THAT(logSince(tokenLine), HasSubstr(fault.gitTokenClue));
  const double longestToken = longestCall(host.service, "git token", tokenStart, "failed to resolve main");
  const double peak = peakMiB(daemon->pid());

  // Everything answers again: the daemon beats on and keeps serving what it served.
  host.service.misbehave("git token", std::nullopt);
  const std::size_t recoveryLine = log->size();
  ASSERT_TRUE(awaitLines(recoveryLine, "heartbeat completed", 2, 30s)) << logSince(recoveryLine);

  EXPECT_TRUE(daemon->running());
  EXPECT_LT(peak, kPeakBoundMiB);
  EXPECT_LE(longestBeat, (kBeatLimit + kSlack).count());
  EXPECT_LE(longestToken, (git::kGitTokenLimit + kSlack).count());
  EXPECT_TRUE(foreign.requests().empty()) << "a redirect was followed to " << foreign.requests().front().target;
  EXPECT_TRUE(answers(site, page));
  expectStateKept(good);
  figures().push_back(
      {fault.name, peak, std::max(longestBeat, longestToken), "refused (" + fault.heartbeatClue + "), beats on"});
}

INSTANTIATE_TEST_SUITE_P(Reliability, HostileReplies, ::testing::ValuesIn(kBodyFaults),
                         [](const ::testing::TestParamInfo<BodyFault>& info) { return testName(info.param.name); });

// --- TLS peers that the agent must not trust

struct UntrustedPeer {
  const char* name;
  std::function<testing::CertifiedKey(const testing::TestAuthority&)> identity;
  std::string clue;
};

const UntrustedPeer kUntrustedPeers[] = {
    {"a TLS peer with a wrong name",
     [](const testing::TestAuthority& authority) { return authority.issue({"service.example"}, {}); },
     "certificate verify failed (IP address mismatch)"},
    {"a TLS peer with an expired certificate",
     [](const testing::TestAuthority& authority) {
       return authority.issue({}, {"127.0.0.1"}, testing::TestAuthority::Validity::expired);
     },
     "certificate verify failed (certificate has expired)"},
};

void PrintTo(const UntrustedPeer& peer, std::ostream* out) { *out << peer.name; }

class UntrustedPeers : public HostileService, public ::testing::WithParamInterface<UntrustedPeer> {};

TEST_P(UntrustedPeers, AreRefusedAtTheHandshakeBeforeAnyTokenIsSent) {
  const UntrustedPeer& peer = GetParam();
  testing::TestAuthority authority;
  testing::writeFile(dir / "authority.pem", authority.certificatePem());
  testing::FakeService service(loop.get_executor(), peer.identity(authority));
  registerWith(service);
  // A machine that has run before: a project assigned, whose pass at the start asks for a Git token.
  const records::Project site = addSite("sealed");
  records::AssignmentsRecord assignments;
  assignments.projects = {site};
  testing::writeFile(paths.assignmentsFile(), toFileText(assignments.toJson()));
  testing::writeFile(paths.deploymentsFile(), "{}");
  const StateFiles good = stateFiles();

  startDaemon(service.baseUrl());
  resetPeak();
  ASSERT_TRUE(awaitLines(0, "heartbeat failed", 3, 30s)) << daemon->output();
  ASSERT_TRUE(awaitLines(0, "failed to resolve main for " + site.name, 1, 10s)) << daemon->output();
  EXPECT_THAT(logSince(0), HasSubstr(peer.clue));

  EXPECT_TRUE(daemon->running());
  const double peak = peakMiB(daemon->pid());
  EXPECT_LT(peak, kPeakBoundMiB);
  const double longest = longestBeat(0);
  EXPECT_LE(longest, (kBeatLimit + kSlack).count());
  // Nothing was read from the agent: no request, no token, no body.
  EXPECT_TRUE(service.server().requests().empty());
  EXPECT_TRUE(service.calls().empty());
  expectStateKept(good);
  figures().push_back({peer.name, peak, longest, "refused at the handshake, nothing sent, beats on"});
}

INSTANTIATE_TEST_SUITE_P(Reliability, UntrustedPeers, ::testing::ValuesIn(kUntrustedPeers),
                         [](const ::testing::TestParamInfo<UntrustedPeer>& info) { return testName(info.param.name); });

// --- replies that change between beats

TEST_F(HostileService, ChangingRepliesAreFollowedWhenValidAndIgnoredWhenNot) {
  registerWith(host.service);
  const records::Project shop = addSite("shop");
  const records::Project blog = addSite("blog");
  const records::Project docs = addSite("docs");
  assign({shop, blog});
  startDaemon();
  const std::string shopPage = deployFirst(shop);
  const std::string blogPage = deployFirst(blog);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(awaitLines(0, "heartbeat completed", 1, 10s)) << daemon->output();
  const StateFiles good = stateFiles();
  const std::size_t start = log->size();
  resetPeak();

  // Replies that break a rule, a beat each. None of them counts, not even as a list without projects.
  const std::string agentId = host.service.agentId();
  Json badPort = blog.toJson();
  badPort["config"]["port"] = "eighty";
  Json noId = docs.toJson();
  noId.erase("id");
  Json twice = docs.toJson();
  twice["config"]["domains"] = {"docs.example.com", "docs.example.com"};
  const std::pair<const char*, Json> invalid[] = {
      {"projects missing", {{"agentId", agentId}}},
      {"projects null", {{"agentId", agentId}, {"projects", nullptr}}},
      {"an empty list under an agent id that is no UUID", {{"agentId", "me"}, {"projects", Json::array()}}},
      {"a record that breaks a rule beside a good one",
       {{"agentId", agentId}, {"projects", Json::array({shop.toJson(), badPort})}}},
      {"a record without an id alone", {{"agentId", agentId}, {"projects", Json::array({noId})}}},
      {"a list that is an object", {{"agentId", agentId}, {"projects", Json::object({{"0", shop.toJson()}})}}},
      {"a domain listed twice", {{"agentId", agentId}, {"projects", Json::array({shop.toJson(), twice})}}},
  };
  for (const auto& [name, reply] : invalid) {
    const std::size_t from = log->size();
    host.service.misbehave("heartbeat", Reply::json(toCompactText(reply)));
    // The second failure comes from a beat that began after the switch.
    EXPECT_TRUE(awaitLines(from, "heartbeat failed", 2, 10s)) << name << "\n" << logSince(from);
  }
  host.service.misbehave("heartbeat", std::nullopt);
  ASSERT_TRUE(awaitLines(log->size(), "heartbeat completed", 1, 10s));
  expectStateKept(good);
  EXPECT_TRUE(answers(shop, shopPage));
  EXPECT_TRUE(answers(blog, blogPage));

  // Valid replies that change: the shop follows another branch, the blog is no longer assigned,
  // and the docs appear.
  records::Project moved = shop;
  moved.config.branch = "next";
  const std::string nextPage = "<h1>shop next</h1>";
  const std::string nextSha = commitSite(shop, nextPage, "next");
  const std::string docsPage = "<h1>docs one</h1>";
  commitSite(docs, docsPage);
  assign({moved, docs});
  EXPECT_TRUE(serves(shop, nextPage)) << logSince(start);
  EXPECT_TRUE(serves(docs, docsPage)) << logSince(start);
  EXPECT_TRUE(waitFor([&] { return !recordOf(blog.id) && !fs::exists(paths.projectsDir() / blog.id); }, 30s))
      << logSince(start);
  EXPECT_TRUE(waitFor([&] { return !answers(blog, blogPage); }, 10s));
  EXPECT_TRUE(waitFor([&] { return recordOf(shop.id) && recordOf(shop.id)->commitSha == nextSha; }, 10s));
  const auto assigned = records::AssignmentsRecord::validate(Json::parse(testing::readFile(paths.assignmentsFile())));
  std::vector<std::string> ids;
  for (const auto& project : assigned.projects) ids.push_back(project.id);
  EXPECT_EQ(ids, (std::vector<std::string>{shop.id, docs.id}));
  EXPECT_EQ(assigned.projects.front().config.branch, "next");
  // Only the blog was torn down; the shop was deployed anew, never torn down.
  EXPECT_EQ(linesWith(start, "tore down project"), 1u) << logSince(start);
  EXPECT_EQ(linesWith(start, "tore down project " + blog.id), 1u);

  EXPECT_TRUE(daemon->running());
  const double peak = peakMiB(daemon->pid());
  EXPECT_LT(peak, kPeakBoundMiB);
  const double longest = longestBeat(start);
  EXPECT_LE(longest, (kBeatLimit + kSlack).count());
  EXPECT_NO_THROW(records::DeploymentsFile::validate(Json::parse(testing::readFile(paths.deploymentsFile()))));
  EXPECT_EQ(testing::readFile(paths.credentialsFile()), good.credentials);
  EXPECT_EQ(testing::readFile(paths.agentFile()), good.agent);
  figures().push_back({"replies that change, invalid ones mixed in", peak, longest,
                       "7 invalid ignored; branch change, removal, addition followed"});
}

// --- a Git remote that stalls

TEST_F(HostileService, AStallingGitRemoteFailsInTimeWhileTheLiveReleaseServes) {
  registerWith(host.service);
  const records::Project site = addSite("still");
  assign({site});
  startDaemon();
  const std::string page = deployFirst(site);
  ASSERT_FALSE(HasFailure());
  const StateFiles good = stateFiles();
  resetPeak();
  // Git's check runs once a second on the speed that curl averages over up to its last five
  // seconds: a stall after a burst of data is seen as one up to five seconds late.
  const double gitLimitMs = (kGitStallSeconds + 6) * 1000.0 + kSlack.count();

  // The remote stops in the middle of the next commit's pack: the deploy fails.
  host.server.stallPacksAfter(64);
  const std::size_t packLine = log->size();
  commitSite(site, "<h1>still two</h1>");
  ASSERT_TRUE(awaitLines(packLine, "deploy failed for project " + site.id, 1, 60s)) << logSince(packLine);
  const auto lines = log->since(packLine);
  const auto started = std::find_if(lines.begin(), lines.end(), [&](const testing::LogTail::Line& line) {
    return line.text.find("deploy for " + site.id) != std::string::npos;
  });
  const auto failed = std::find_if(lines.begin(), lines.end(), [&](const testing::LogTail::Line& line) {
    return line.text.find("deploy failed for project " + site.id) != std::string::npos;
  });
  ASSERT_NE(started, lines.end());
  const double deployMs = millisecondsBetween(started->seen, failed->seen);
  EXPECT_LE(deployMs, gitLimitMs);
  EXPECT_GE(linesWith(packLine, "heartbeat completed"), 1u) << "the daemon beats while the deploy stalls";

  // The remote accepts connections and then sends nothing: the next commit's head is not resolved.
  const auto silentStart = Clock::now();
  const std::size_t silentLine = log->size();
  host.server.setReplyDelay(Reply::kForever);
  commitSite(site, "<h1>still three</h1>");
  ASSERT_TRUE(awaitLines(silentLine, "failed to resolve main for " + site.name, 2, 60s)) << logSince(silentLine);
  const double resolveMs = longestCall(host.service, "git token", silentStart, "failed to resolve main");
  EXPECT_LE(resolveMs, gitLimitMs);

  ASSERT_TRUE(awaitLines(log->size(), "heartbeat completed", 2, 10s));
  EXPECT_TRUE(daemon->running());
  const double peak = peakMiB(daemon->pid());
  EXPECT_LT(peak, kPeakBoundMiB);
  EXPECT_TRUE(answers(site, page));
  expectStateKept(good);
  figures().push_back(
      {"a Git remote that stalls mid-pack", peak, deployMs, "deploy failed in time, live release serves"});
  figures().push_back({"a Git remote that accepts and sends nothing", peak, resolveMs,
                       "head not resolved in time, live release serves"});
}

// --- setup against a service that misbehaves on the sign-in and registration routes

TEST_F(HostileService, SetupEndsWithAClearErrorOnHostileSignInReplies) {
  host.service.approve();
  registerWith(host.service);
  const StateFiles before = stateFiles();
  Reply endless = Reply::json(std::string(64 * 1024, '['));
  endless.framing = testing::Framing::chunked;
  endless.endless = true;
  struct Row {
    const char* name;
    const char* operation;
    Reply reply;
    std::string clue;
  };
  const Row rows[] = {
      {"setup: device code of gigabytes", "device code", endless, kTooLarge},
      {"setup: device code redirect loop", "device code", Reply::redirect(307, foreign.url("/api/auth/device/code")),
       "more than 20 redirects"},
      {"setup: device token nested 4 million deep", "device token",
       Reply::json(std::string(4'000'000, '{') + std::string(4'000'000, '}')), "accessToken: required"},
      {"setup: registration of gigabytes", "register", endless, kTooLarge},
      {"setup: registration redirect to a foreign peer", "register",
       Reply::redirect(307, foreign.url("/api/cli/register")), "307 Temporary Redirect"},
  };
  for (const Row& row : rows) {
    host.service.misbehave(row.operation, row.reply);
    const std::size_t foreignBefore = foreign.requests().size();
    const auto started = Clock::now();
    const fs::path peakFile = dir / ("setup-" + testName(row.name) + ".peak");
    auto setup = launch(host.service.baseUrl(), {"setup"}, "setup-" + testName(row.name) + ".log", peakFile);
    ASSERT_TRUE(waitFor([&] { return !setup->running(); }, 120s)) << row.name << "\n" << setup->output();
    const double ms = millisecondsBetween(started, Clock::now());
    host.service.misbehave(row.operation, std::nullopt);
    EXPECT_EQ(setup->exitStatus(), 1) << row.name;
    EXPECT_THAT(setup->output(), HasSubstr(row.clue)) << row.name;
    const std::string peakText = testing::readFile(peakFile);
    const double peak = peakText.empty() ? -1 : std::stod(peakText) / 1024;
    EXPECT_LT(peak, kPeakBoundMiB) << row.name;
    // The session token goes to the service only: a redirect of the registration is not followed.
    if (std::string(row.operation) == "register") {
      EXPECT_EQ(foreign.requests().size(), foreignBefore) << row.name;
    }
    // The machine's registration stays; a new session from a sign-in that went through is kept.
    EXPECT_EQ(testing::readFile(paths.agentFile()), before.agent) << row.name;
    EXPECT_NO_THROW(records::SessionCredentials::validate(Json::parse(testing::readFile(paths.credentialsFile()))));
    figures().push_back({row.name, peak, ms, "setup ends with status 1: " + row.clue});
  }
}

}  // namespace
}  // namespace cairnfield
