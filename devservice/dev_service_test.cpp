// The development service over real HTTP on loopback: sign-in through the approval form,
// registration, heartbeats, Git tokens and real Git fetches, the projects file as it changes,
// restarts, and every refusal.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <openssl/evp.h>

#include <functional>
#include <regex>

#include "agent/exec/command_runner.hpp"
#include "agent/http/http_client.hpp"
#include "agent/records/git_token.hpp"
#include "agent/records/heartbeat_records.hpp"
#include "devservice/dev_service.hpp"
#include "devservice/devservice_options.hpp"
#include "devservice/http_server.hpp"
#include "devservice/release_files.hpp"
#include "tests/support/capture_console.hpp"
#include "tests/support/git_repos.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

namespace cairnfield::devservice {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The fixture's first projects file lists only the site project. A test that needs the api project
// writes it in itself, so until then a Git token asked for `kApiId` is refused with 404.
constexpr const char* kSiteId = "3b0c1c3e-5d2a-4e7b-9a41-0c9d5b7e2f11";
constexpr const char* kApiId = "9d4e2a10-7c3b-4f8e-8a12-5b6c7d8e9f01";
// The grant type that OAuth's device authorization grant (RFC 8628) defines for the polling
// request.
constexpr const char* kGrantType = "urn:ietf:params:oauth:grant-type:device_code";

// One entry of the projects file. The port picks the kind: 0, the default, builds a static site
// with an `outputDir` and no `port` member at all, and another value builds a server with that
// port and a `runScript`. Nothing is checked here, so tests can also build entries the service
// must refuse.
Json projectEntry(const std::string& id, const std::string& name, const std::string& repository, int port = 0) {
  Json config = {{"branch", "main"}, {"buildScript", ""},   {"cwd", "."}, {"domains", {name + ".example.com"}},
                 {"enabled", true},  {"installScript", ""}, {"tools", ""}};
  if (port == 0) {
    config["isSpa"] = false;
    config["isStatic"] = true;
    config["outputDir"] = ".";
  } else {
    config["port"] = port;
    config["isStatic"] = false;
    config["runScript"] = "node server.js";
  }
  return Json{{"id", id}, {"name", name}, {"repository", repository}, {"config", config}};
}

std::string base64(const std::string& text) {
  // `EVP_EncodeBlock` writes four characters for every three bytes begun, and then a terminating
  // NUL, which the extra 1 makes room for. Five bytes give 4 * ((5 + 2) / 3) + 1 = 9 characters.
  std::string encoded(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // The returned length leaves out the NUL, so this cuts it off: 9 becomes 8 for five bytes of
  // input.
  encoded.resize(static_cast<std::size_t>(length));
  return encoded;
}

// What a test sees of one HTTP reply. `body` is a discarded JSON value when the text does not
// parse, as with the HTML pages, so those are checked through `text`. A `status` of 0 means that
// no request was answered.
struct Reply {
  int status = 0;
  Json body;
  std::string text;
  std::string contentType;
};

// Runs the service behind a real HTTP server on a loopback port, with the test's own client on the
// same `loop`. Requests are therefore answered only while a task runs on that loop, and nothing
// the tests start may block it.
class DevServiceTest : public ::testing::Test {
 protected:
  // Both repositories exist from the start, but only site is declared. The projects file has to be
  // written before `start()`, because the service reads it when it is constructed. Its relative
  // repository paths are resolved against the directory it lies in, here `dir`.
  DevServiceTest() : repos(dir / "repos") {
    repos.create("site.git");
    repos.commit("site.git", "main", {{"index.html", "hello"}}, "first");
    repos.create("api.git");
    repos.commit("api.git", "main", {{"server.js", "// api"}}, "first");
    writeProjects(Json::array({projectEntry(kSiteId, "site", "repos/site.git")}));
    start();
  }

  // Built afresh from the lifetime fields at each `start()`, so a test that changes a field must
  // start the service again for it to count. `publicUrl` stays empty here, since the port is not
  // known before the server listens.
  DevServiceSettings settings() const {
    DevServiceSettings settings;
    settings.stateFile = dir / "state" / "state.json";
    settings.projectsFile = dir / "projects.json";
    settings.scratchDir = dir / "state" / "scratch";
    // Lets a test poll several times in a row without waiting between polls.
    settings.deviceInterval = 0s;
    settings.gitTokenLifetime = gitTokenLifetime;
    settings.deviceCodeLifetime = deviceCodeLifetime;
    return settings;
  }

  // (Re)starts the service over the same files.
  void start() {
    // The server goes first because its handler calls into `service`. Destroying the service then
    // writes what is not saved yet, which is what lets the next one, reading the same state file,
    // know the machines and sessions of the last.
    server.reset();
    service.reset();
    // Port 0 lets the system choose a free port, and `publicUrl` needs that port, so the server is
    // made before the service. The handler reaches the service through `this` at the time of the
    // call; it is null until the last line, which does no harm as the loop does not run in
    // between.
    server = std::make_unique<HttpServer>(loop.get_executor(),
                                          asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                          [this](Request request) { return service->handle(std::move(request)); });
    auto current = settings();
    current.publicUrl = "http://127.0.0.1:" + std::to_string(server->endpoint().port());
    service = std::make_unique<DevService>(loop.get_executor(), current, console.logger("devservice"));
  }

  // Asks the server for its port on every call, because each `start()` may get another one. An
  // address kept from before a restart may no longer be answered.
  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(server->endpoint().port()) + target;
  }

  void writeProjects(const Json& projects) {
    // A new modification time for every version, whatever the file system's clock granularity.
    static int version = 0;
    testing::writeFile(dir / "projects.json", Json{{"projects", projects}}.dump());
    // Set after the write, which would otherwise stamp the file with the current time. `version`
    // is static and grows by one each call, so the third write is stamped three seconds ahead and
    // the fourth four.
    fs::last_write_time(dir / "projects.json", fs::file_time_type::clock::now() + std::chrono::seconds(++version));
  }

  // Runs one request to its end on the loop, so tests read as plain sequential code. No body means
  // no `Content-Type` header, and an empty `bearer` means no `Authorization` header, which is how
  // a request without a token is made.
  Reply call(const std::string& method, const std::string& target, std::optional<std::string> body = std::nullopt,
             const std::string& bearer = "", const std::string& contentType = "application/json") {
    return testing::runTask(loop, send(method, target, std::move(body), bearer, contentType), 10s);
  }

  // The parameters are taken by value so that the coroutine's frame owns them across its
  // suspensions, whatever becomes of the caller's strings.
  asio::awaitable<Reply> send(std::string method, std::string target, std::optional<std::string> body,
                              std::string bearer, std::string contentType) {
    http::Request request;
    request.method = method;
    request.url = url(target);
    if (body) request.headers.emplace_back("Content-Type", contentType);
    if (!bearer.empty()) request.headers.emplace_back("Authorization", "Bearer " + bearer);
    request.body = std::move(body);
    http::Response response = co_await http::send(std::move(request));
    Reply reply;
    reply.status = response.status();
    reply.contentType = response.header("content-type").value_or("");
    reply.text = co_await response.text();
    // The `false` turns parse errors into a discarded value instead of an exception, so HTML and
    // plain text pass through here too.
    reply.body = Json::parse(reply.text, nullptr, false);
    co_return reply;
  }

  Reply post(const std::string& target, const Json& body, const std::string& bearer = "") {
    return call("POST", target, body.dump(), bearer);
  }

  // Starts a sign-in under the client id the service accepts; another id is refused with
  // `invalid_client`. The reply's `user_code` goes to the approval page and its `device_code` to
  // `pollToken`.
  Json deviceCode() { return post("/api/auth/device/code", {{"client_id", "cairnfield-cli"}}).body; }

  // One poll for the session token. The body holds `access_token` once the code is approved, and
  // otherwise an `error` such as `authorization_pending` or `access_denied`.
  Reply pollToken(const std::string& deviceCode) {
    return post("/api/auth/device/token",
                {{"client_id", "cairnfield-cli"}, {"device_code", deviceCode}, {"grant_type", kGrantType}});
  }

  // The decision form of the approval page, posted as a browser posts it.
  Reply decide(const std::string& userCode, const std::string& decision, std::optional<std::string> formToken = {}) {
    if (!formToken) {
      // Kept in a variable because `match` holds iterators into this string, which must still
      // exist when `match[1]` is read.
      const std::string page = call("GET", "/device?user_code=" + userCode).text;
      std::smatch match;
      if (!std::regex_search(page, match, std::regex("name=\"form_token\" value=\"([^\"]+)\""))) return {};
      formToken = match[1];
    }
    return call("POST", "/device", "user_code=" + userCode + "&form_token=" + *formToken + "&decision=" + decision, "",
                "application/x-www-form-urlencoded");
  }

  // A session through the whole sign-in, approved on the page.
  std::string signIn() {
    // The order is fixed: a code, its approval, then one poll, since a code yields a token only
    // once. A failed step shows as a failed expectation and, where the reply has no token, an
    // empty string.
    const Json code = deviceCode();
    EXPECT_EQ(decide(code["user_code"], "approve").status, 200);
    return pollToken(code["device_code"]).body.value("access_token", "");
  }

  // Signs in anew each time and registers with the session it gets. A second call with the same
  // name is a new registration of the same machine and makes the token of the first one useless,
  // so a test that needs one token calls this once.
  std::string registerMachine(const std::string& name = "box") {
    return post("/api/cli/register", {{"arch", "x64"}, {"name", name}, {"os", "linux"}}, signIn())
        .body.value("token", "");
  }

  // The projects of a heartbeat of `agentToken`, in order, as "name:port" ("name" for a static site).
  std::vector<std::string> assigned(const std::string& agentToken) {
    // The list also serves as a probe: the heartbeat makes the service look at the projects file,
    // so a changed file shows in the very next call.
    std::vector<std::string> projects;
    const Reply beat = post("/api/cli/heartbeat", Json::object(), agentToken);
    EXPECT_EQ(beat.status, 200) << beat.text;
    for (const auto& project : beat.body["projects"]) {
      // A static project's configuration has no port at all.
      const Json port = project["config"].value("port", Json());
      // A server on port 3100 named api becomes "api:3100"; a static site, whose port reads as
      // null, is just "site".
      projects.push_back(project["name"].get<std::string>() +
                         (port.is_number() ? ":" + std::to_string(port.get<int>()) : ""));
    }
    return projects;
  }

  // `git ls-remote` of the service's repository `name` with `token`: its exit code and output.
  std::pair<int, std::string> lsRemote(const std::string& name, const std::string& token) {
    // With prompts off, git fails on refused credentials instead of waiting for someone to type
    // them. Leaving out the system and global configuration keeps the developer's own credential
    // helpers and address rewrites from changing the result.
    exec::RunOptions options;
    options.env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
    // Git sends the user and password of the address as Basic credentials, so the token travels as
    // the password of `x-access-token`.
    const std::string address = "http://x-access-token:" + token +
                                "@127.0.0.1:" + std::to_string(server->endpoint().port()) + "/git/local/" + name +
                                ".git";
    try {
      // Awaited on the loop that also serves git's requests; a blocking wait here would leave git
      // without an answer.
      const auto result = testing::runTask(loop, exec::run("git", {"ls-remote", address, "main"}, options), 30s);
      return {0, result.stdout};
    } catch (const std::exception& error) {
      // The 1 stands for whatever exception ended the run and is not git's own exit status; the
      // message takes the place of the output.
      return {1, error.what()};
    }
  }

  // First, so that the directory outlives the members below that use files in it.
  testing::TempDir dir;
  testing::GitRepos repos;
  // Declared before the console, the service and the server, which use it and so must be destroyed
  // before it.
  asio::io_context loop;
  testing::CaptureConsole console{loop};
  // Read by `settings()` alone, so a change to either lifetime takes effect at the next `start()`.
  std::chrono::seconds gitTokenLifetime{3600};
  std::chrono::seconds deviceCodeLifetime{600};
  // Declared before the server so that it is destroyed after it: the server's handler still points
  // at the service.
  std::unique_ptr<DevService> service;
  std::unique_ptr<HttpServer> server;
};

// Follows one machine through the whole protocol, each step using what the last one returned:
// device code, approval, session, agent token, heartbeat, Git token, fetch.
TEST_F(DevServiceTest, AMachineSignsInOnThePageRegistersBeatsAndFetchesItsProjects) {
  const Json code = deviceCode();
  EXPECT_THAT(code["verification_uri_complete"].get<std::string>(),
              url("/device?user_code=" + code["user_code"].get<std::string>()));
  EXPECT_EQ(pollToken(code["device_code"]).body, Json({{"error", "authorization_pending"}}));

  const Reply page = call("GET", "/device?user_code=" + code["user_code"].get<std::string>());
  EXPECT_THAT(page.contentType, HasSubstr("text/html"));
  EXPECT_THAT(page.text, HasSubstr("<code id=\"user-code\" class=\"code\">" + code["user_code"].get<std::string>()));
  // The refused form must also leave the grant undecided, as the next line approves the same code.
  EXPECT_EQ(decide(code["user_code"], "approve", "form_forged").status, 403);
  const Reply decided = decide(code["user_code"], "approve");
  EXPECT_THAT(decided.text, HasSubstr("<p id=\"outcome\">Approved."));

  const Reply token = pollToken(code["device_code"]);
  ASSERT_EQ(token.status, 200) << token.text;
  const std::string session = token.body["access_token"];
  EXPECT_EQ(pollToken(code["device_code"]).body["error"], "invalid_grant");  // a code signs in once
  EXPECT_EQ(call("GET", "/api/auth/get-session", std::nullopt, session).body["user"]["email"], "developer@localhost");

  const Reply registered = post("/api/cli/register", {{"arch", "x64"}, {"name", "box"}, {"os", "linux"}}, session);
  ASSERT_EQ(registered.status, 200) << registered.text;
  // The reply is checked with the agent's own record type, so a change of format on the service's
  // side fails here.
  EXPECT_NO_THROW(records::RegisterReply::validate(registered.body));
  const std::string agentToken = registered.body["token"];

  const Reply beat = post("/api/cli/heartbeat", {{"arch", "x64"}, {"os", "linux"}}, agentToken);
  ASSERT_EQ(beat.status, 200) << beat.text;
  const auto reply = records::HeartbeatReply::validate(beat.body);
  ASSERT_EQ(reply.projects.size(), 1u);
  EXPECT_EQ(reply.projects[0].id, kSiteId);
  EXPECT_EQ(reply.projects[0].owner + "/" + reply.projects[0].repoName, "local/site");

  const Reply git = post("/api/cli/git/token", {{"projectId", kSiteId}}, agentToken);
  ASSERT_EQ(git.status, 200) << git.text;
  const auto gitToken = records::GitToken::validate(git.body);
  EXPECT_EQ(gitToken.baseUrl, url("/git"));
  const auto [status, refs] = lsRemote("site", gitToken.token);
  EXPECT_EQ(status, 0) << refs;
  // `ls-remote` prints the commit a branch points at, so finding the hash of the repository's own
  // `main` shows that the reply came from this repository.
  EXPECT_THAT(refs, HasSubstr(repos.git("site.git", {"rev-parse", "main"})));

  // One token reads every repository assigned to the machine, as the agent keeps one token per
  // connection; a made-up token and the agent token are refused.
  writeProjects(Json::array(
      {projectEntry(kSiteId, "site", "repos/site.git"), projectEntry(kApiId, "api", "repos/api.git", 3100)}));
  // No heartbeat comes between the new projects file and this fetch, so the Git request itself has
  // to notice the change.
  EXPECT_EQ(lsRemote("api", gitToken.token).first, 0);
  EXPECT_EQ(lsRemote("site", "cfg_made_up").first, 1);
  EXPECT_EQ(lsRemote("site", agentToken).first, 1);

  // The status page lists the machine; the state file keeps no token in the clear.
  service->flush();
  EXPECT_THAT(call("GET", "/").text, HasSubstr("<td class=\"name\">box</td>"));
  const std::string stored = testing::readFile(dir / "state" / "state.json");
  // Searches the raw text for all three kinds of token. The flush comes first because saves are
  // delayed, and a file not yet written would pass without proving anything.
  for (const std::string& secret : {session, agentToken, gitToken.token}) EXPECT_THAT(stored, Not(HasSubstr(secret)));
  // Mode 0600: only the owner may read or write the state.
  EXPECT_EQ(fs::status(dir / "state" / "state.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Sends one refused request per row and checks status, content type and message alike, so that
// clients can rely on a JSON `error` for unknown routes and wrong methods too.
TEST_F(DevServiceTest, EveryRefusalIsAJsonErrorReply) {
  const std::string agentToken = registerMachine();
  // Denied before the table is built, since a row needs its device code. `agentToken` is valid, so
  // rows that use it fail for the reason they name and not for want of a token.
  const Json denied = deviceCode();
  decide(denied["user_code"], "deny");
  struct Case {
    const char* what;
    std::string method, target;
    std::optional<std::string> body;
    std::string bearer;
    int status;
    // Left empty where only the presence of a message matters and not its wording.
    std::string error;
  };
  const Case cases[] = {
      {"malformed JSON", "POST", "/api/cli/heartbeat", "{\"arch\":", agentToken, 400,
       "the request body must be a JSON object"},
      {"a heartbeat that breaks the rules", "POST", "/api/cli/heartbeat", R"({"arch":5})", agentToken, 400, ""},
      {"an unknown agent token", "POST", "/api/cli/heartbeat", "{}", "cfa_unknown", 401, "unauthorized"},
      {"no token", "POST", "/api/cli/git/token", "{}", "", 401, "unauthorized"},
      {"a session that does not exist", "GET", "/api/auth/get-session", std::nullopt, "cfs_unknown", 401,
       "unauthorized"},
      {"an agent token as a session", "POST", "/api/cli/register", R"({"arch":"x","name":"n","os":"o"})", agentToken,
       401, "unauthorized"},
      {"a device code never issued", "POST", "/api/auth/device/token",
       Json{{"client_id", "cairnfield-cli"}, {"device_code", "cfd_never"}, {"grant_type", kGrantType}}.dump(), "", 400,
       "invalid_grant"},
      {"a denied device", "POST", "/api/auth/device/token",
       Json{{"client_id", "cairnfield-cli"}, {"device_code", denied["device_code"]}, {"grant_type", kGrantType}}.dump(),
       "", 400, "access_denied"},
      {"another client", "POST", "/api/auth/device/code", R"({"client_id":"other"})", "", 400, "invalid_client"},
      {"a project that is not assigned", "POST", "/api/cli/git/token", Json{{"projectId", kApiId}}.dump(), agentToken,
       404, "project " + std::string(kApiId) + " is not assigned to this machine"},
      {"a wrong method", "GET", "/api/cli/heartbeat", std::nullopt, agentToken, 405, "method not allowed"},
      {"an unknown route", "GET", "/api/cli/elsewhere", std::nullopt, "", 404, "not found"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.what);
    const Reply reply = call(entry.method, entry.target, entry.body, entry.bearer);
    EXPECT_EQ(reply.status, entry.status);
    EXPECT_THAT(reply.contentType, HasSubstr("application/json"));
    ASSERT_TRUE(reply.body.is_object() && reply.body["error"].is_string()) << reply.text;
    if (!entry.error.empty()) {
      EXPECT_EQ(reply.body["error"], entry.error);
    }
  }
}

TEST_F(DevServiceTest, ExpiredCodesSessionsAndTokensAreRefused) {
  // With a lifetime of zero a code or token has expired as soon as it is issued, so nothing has to
  // wait.
  deviceCodeLifetime = 0s;
  gitTokenLifetime = 0s;
  start();
  const Json code = deviceCode();
  EXPECT_EQ(pollToken(code["device_code"]).body["error"], "expired_token");
  // The first poll after expiry reports it and drops the grant; from then on the code is as
  // unknown as one never issued.
  EXPECT_EQ(pollToken(code["device_code"]).body["error"], "invalid_grant");  // and then forgotten
  EXPECT_EQ(call("GET", "/device?user_code=" + code["user_code"].get<std::string>()).status, 404);

  // Registering needs a sign-in that lives long enough to be approved. The Git token lifetime
  // stays at zero, so the token below is issued and has already expired.
  deviceCodeLifetime = 600s;
  start();
  const std::string agentToken = registerMachine();
  const auto token = post("/api/cli/git/token", {{"projectId", kSiteId}}, agentToken).body.value("token", "");
  // An empty token would be refused as well, and the next check would then pass without testing
  // expiry.
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(lsRemote("site", token).first, 1);

  // A session past its expiry, as a restart finds it in the state file, is refused by every route
  // that takes a session; another session of the same file is still live.
  const std::string expired = signIn();
  const std::string live = signIn();
  for (const auto& session : {expired, live}) {
    // Both sessions work before the file is edited, so the 401 further down can only come from the
    // changed expiry.
    ASSERT_EQ(call("GET", "/api/auth/get-session", std::nullopt, session).status, 200);
  }
  // The service has to be gone before the file is edited: its destructor writes the latest
  // sessions, and a save after the edit would undo it.
  server.reset();
  service.reset();
  const fs::path stateFile = dir / "state" / "state.json";
  Json stored = Json::parse(testing::readFile(stateFile));
  // Sessions are stored under the digest of their token, so the entry is found by computing the
  // same digest.
  ASSERT_TRUE(stored["sessions"].contains(tokenDigest(expired))) << stored.dump();
  // One second in the past is enough to count as expired; the cast gives the millisecond precision
  // in which the instant is formatted.
  stored["sessions"][tokenDigest(expired)]["expiresAt"] = records::formatInstant(
      std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - 1s));
  testing::writeFile(stateFile, stored.dump());
  start();
  const std::string registration = Json{{"arch", "x64"}, {"name", "late"}, {"os", "linux"}}.dump();
  EXPECT_EQ(call("GET", "/api/auth/get-session", std::nullopt, expired).status, 401);
  EXPECT_EQ(call("POST", "/api/cli/register", registration, expired).body, Json({{"error", "unauthorized"}}));
  EXPECT_EQ(call("GET", "/api/auth/get-session", std::nullopt, live).status, 200);
  EXPECT_EQ(call("POST", "/api/cli/register", registration, live).status, 200);
}

TEST_F(DevServiceTest, AChangedProjectsFileIsReadAndABrokenOneKeepsTheLastGoodList) {
  const std::string agentToken = registerMachine();
  EXPECT_EQ(assigned(agentToken), std::vector<std::string>{"site"});
  // One repository is given relative to the projects file and the other as an absolute path; both
  // forms must work.
  const Json both = Json::array({projectEntry(kSiteId, "site", "repos/site.git"),
                                 projectEntry(kApiId, "api", dir.path() / "repos/api.git", 3100)});
  writeProjects(both);
  EXPECT_EQ(assigned(agentToken), (std::vector<std::string>{"site", "api:3100"}));

  // Applies a change to a fresh copy of `both`, so each row differs from the valid list in one
  // respect and rows do not build on each other.
  const auto with = [&](const std::function<void(Json&)>& change) {
    Json projects = both;
    change(projects);
    return Json{{"projects", projects}}.dump();
  };
  enum class Outcome { taken, refused };
  struct Case {
    const char* what;
    std::string text;
    Outcome outcome;
    std::vector<std::string> takenList;  // the heartbeat's list once taken
    std::string refusal;                 // the reason logged when refused
  };
  // Every version differs from the last good one in what the heartbeat shows, so that a refusal
  // cannot pass for a version taken, nor the reverse.
  const std::string file = (dir / "projects.json").string();
  // The rows run in order against one service, so a row that is taken sets the list the refused
  // rows after it must keep. After "another port" that is site and api:3200, while the later texts
  // still start from port 3100.
  const Case cases[] = {
      {"not JSON", "{\"projects\": [", Outcome::refused, {}, file + " is not JSON"},
      {"no list", R"({"projects": {}})", Outcome::refused, {}, file + " must hold an object with a `projects` list"},
      {"a port out of range",
       with([](Json& p) { p[1]["config"]["port"] = 0; }),
       Outcome::refused,
       {},
       "projects[1] (api): config.port: must be at least 1"},
      {"another port", with([](Json& p) { p[1]["config"]["port"] = 3200; }), Outcome::taken, {"site", "api:3200"}, ""},
      {"a name twice",
       with([](Json& p) { p[1]["name"] = "site"; }),
       Outcome::refused,
       {},
       "projects[1] (site): the name appears more than once"},
      {"a name that is a path",
       with([](Json& p) { p[1]["name"] = "../api"; }),
       Outcome::refused,
       {},
       "projects[1] (../api): a name may hold letters"},
      {"a repository that is not there",
       with([](Json& p) { p.push_back(projectEntry("5e7a2b1c-3d4f-4a5b-8c6d-7e8f9a0b1c2d", "web", "repos/web.git")); }),
       Outcome::refused,
       {},
       "projects[2] (web): " + (dir.path() / "repos/web.git").string() + " is not a Git repository"},
      {"a project dropped", Json{{"projects", Json::array({both[0]})}}.dump(), Outcome::taken, {"site"}, ""},
  };
  std::vector<std::string> lastGood = assigned(agentToken);
  // The first row is stamped 101 seconds ahead, beyond the second per call that `writeProjects`
  // has added by then, so each row looks newer than the file before it.
  int version = 100;
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.what);
    // Only text logged from here on is searched, because an earlier row's refusal begins with the
    // same words.
    const std::size_t logged = console.err().size();
    testing::writeFile(dir / "projects.json", entry.text);
    fs::last_write_time(dir / "projects.json", fs::file_time_type::clock::now() + std::chrono::seconds(++version));
    // The heartbeat has to come before the log is read, as it is what makes the service read the
    // file.
    const auto list = assigned(agentToken);
    if (entry.outcome == Outcome::taken) {
      EXPECT_EQ(list, entry.takenList);
      lastGood = list;
    } else {
      EXPECT_EQ(list, lastGood);
      EXPECT_THAT(console.err().substr(logged),
                  HasSubstr("projects file rejected, keeping the last good list: " + entry.refusal));
    }
  }
}

TEST_F(DevServiceTest, ADeletedProjectsFileKeepsTheLastGoodListUntilItIsBack) {
  // Editors and `mv` replace a file by removing or renaming it first: a moment without the file
  // must not unassign every project.
  const std::string agentToken = registerMachine();
  ASSERT_EQ(assigned(agentToken), std::vector<std::string>{"site"});
  fs::remove(dir / "projects.json");
  EXPECT_EQ(assigned(agentToken), std::vector<std::string>{"site"});
  // Git tokens depend on the same kept list, so they must go on being issued while the file is
  // away.
  EXPECT_EQ(post("/api/cli/git/token", {{"projectId", kSiteId}}, agentToken).status, 200);
  // Both streams are joined, so the test does not depend on which of them the message is written
  // to.
  EXPECT_THAT(console.err() + console.out(),
              HasSubstr("no projects file at " + (dir / "projects.json").string() + "; keeping the last good list"));

  writeProjects(Json::array(
      {projectEntry(kSiteId, "site", "repos/site.git"), projectEntry(kApiId, "api", "repos/api.git", 3100)}));
  EXPECT_EQ(assigned(agentToken), (std::vector<std::string>{"site", "api:3100"}));
}

TEST_F(DevServiceTest, ARestartKeepsMachinesRegisteredAndABrokenStateFileIsLeftAlone) {
  const std::string agentToken = registerMachine();
  // The new service knows the machine only from the state file, so the heartbeat succeeds only if
  // the registration was saved.
  start();
  EXPECT_EQ(post("/api/cli/heartbeat", Json::object(), agentToken).status, 200);
  // Registering the same machine again keeps its id and retires the old token.
  const std::string again = registerMachine();
  EXPECT_EQ(post("/api/cli/heartbeat", Json::object(), agentToken).status, 401);
  EXPECT_EQ(post("/api/cli/heartbeat", Json::object(), again).status, 200);
  // Both are destroyed before the broken text is written, so that no late save replaces it.
  server.reset();
  service.reset();

  testing::writeFile(dir / "state" / "state.json", "{\"agents\": 5}");
  // The server has already been made when the service's constructor throws, and `service` stays
  // null, so no request may follow in this test.
  EXPECT_THROW(start(), std::runtime_error);
  // Compared whole: a state file that cannot be read must be neither repaired nor overwritten, or
  // its registrations would be lost.
  EXPECT_EQ(testing::readFile(dir / "state" / "state.json"), "{\"agents\": 5}");
}

TEST_F(DevServiceTest, OnlyFetchesOfDeclaredRepositoriesAndMirrorFilesAreServed) {
  const std::string agentToken = registerMachine();
  const auto token = post("/api/cli/git/token", {{"projectId", kSiteId}}, agentToken).body.value("token", "");
  const std::string basic = "Basic " + base64("x-access-token:" + token);
  // Separate from `call`, which sends only Bearer tokens, while Git uses Basic. The inner lambda's
  // captures live in the closure and not in the coroutine's frame, and the closure lasts until
  // `runTask` returns.
  const auto get = [&](const std::string& target) {
    return testing::runTask(
        loop,
        [&]() -> asio::awaitable<int> {
          http::Request request;
          request.url = url(target);
          request.headers.emplace_back("Authorization", basic);
          http::Response response = co_await http::send(std::move(request));
          co_await response.text();
          co_return response.status();
        }(),
        10s);
  };
  // Shows that the credentials work, so each 404 below is due to its address.
  EXPECT_EQ(get("/git/local/site.git/info/refs?service=git-upload-pack"), 200);
  for (const char* target :
       {"/git/local/site.git/HEAD", "/git/local/site.git/config",
        "/git/local/site.git/info/refs?service=git-receive-pack", "/git/local/site.git/objects/info/packs",
        "/git/local/../repos/site.git/info/refs?service=git-upload-pack", "/git/acme/site.git/info/refs"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(get(target), 404);
  }

  testing::writeFile(dir / "mirror/caddy/v2.0.0/caddy_2.0.0_checksums.txt", "sums");
  // Placed beside the mirror so that the first target below would reach a real file: from
  // mirror/caddy/v2.0.0, three steps up lead to `dir`, where secret.txt lies.
  testing::writeFile(dir / "secret.txt", "secret");
  EXPECT_EQ(releaseFile(dir / "mirror", "/releases/caddy/v2.0.0/caddy_2.0.0_checksums.txt"),
            dir / "mirror/caddy/v2.0.0/caddy_2.0.0_checksums.txt");
  // Called directly, so no HTTP client can tidy the paths beforehand. The third target would
  // normalise to the served file and is refused all the same; the others break the rules on name,
  // version or file name, or name no file.
  for (const char* target : {"/releases/caddy/v2.0.0/../../../secret.txt", "/releases/caddy/v2.0.0/%2e%2e",
                             "/releases/caddy/../caddy/v2.0.0/caddy_2.0.0_checksums.txt", "/releases/node/v2.0.0/x",
                             "/releases/caddy/2.0.0/caddy_2.0.0_checksums.txt", "/releases/caddy/v2.0.0/.hidden",
                             "/releases/caddy/v2.0.0/missing.txt", "/releases/caddy/v2.0.0/caddy_2.0.0_checksums.txt/x",
                             "/releases/caddy/v2.0.0/"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(releaseFile(dir / "mirror", target), std::nullopt);
  }
}

TEST(DevServiceOptionsTest, TheCommandLineIsReadAndBadOrRemoteAddressesAreRefused) {
  const auto parsed = parseDevServiceArguments({"--listen", "127.0.0.1:0", "--approve-all", "--device-interval", "1",
                                                "--projects", "p.json", "--releases", "mirror"});
  // Must stop the test on failure, because the following lines dereference the options.
  ASSERT_TRUE(parsed.options);
  EXPECT_EQ(parsed.options->listen.port(), 0);
  EXPECT_TRUE(parsed.options->approveAll);
  EXPECT_EQ(parsed.options->deviceInterval, 1s);
  EXPECT_EQ(parsed.options->releasesDir, "mirror");
  // An IPv6 address needs brackets to set its colons apart from the one before the port.
  EXPECT_EQ(parseDevServiceArguments({"--listen", "[::1]:7780"}).options->listen.port(), 7780);
  EXPECT_TRUE(parseDevServiceArguments({"--listen", "0.0.0.0:7780", "--allow-remote"}).options);

  // Each row must yield no options, exit status 2 and a text that tells the user what to change. A
  // host name is refused even when it is localhost, and 70000 lies above the highest port, 65535.
  const std::pair<std::vector<std::string>, const char*> refused[] = {
      {{"--listen", "0.0.0.0:7780"}, "not a loopback address; pass --allow-remote"},
      {{"--listen", "localhost:7780"}, "is not an IP address"},
      {{"--listen", "127.0.0.1:70000"}, "is not a port"},
      {{"--state"}, "--state needs a value"},
      {{"--device-interval", "soon"}, "whole seconds"},
      {{"--public-url", "ftp://x"}, "http:// or https://"},
      {{"--frobnicate"}, "unknown option --frobnicate"},
  };
  for (const auto& [arguments, message] : refused) {
    const auto result = parseDevServiceArguments(arguments);
    EXPECT_FALSE(result.options);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_THAT(result.text, HasSubstr(message));
  }
  EXPECT_THAT(parseDevServiceArguments({"--help"}).text, HasSubstr("usage: cairnfield-devservice"));
}

}  // namespace
}  // namespace cairnfield::devservice
