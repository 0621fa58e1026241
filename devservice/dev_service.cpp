/*
 * Serves the HTTP side of a development service: device sign-in, machine registration, heartbeats,
 * Git tokens, release downloads and read-only Git fetches. A sign-in starts as a grant in memory,
 * is decided on the device page and is exchanged for a session by polling. That session registers
 * a machine, whose agent token then authorises heartbeats and requests for Git tokens. Grants live
 * only in grants_, while sessions, machines and Git tokens go through state_, which is saved at
 * once or a second later depending on the request. Handlers refuse by throwing api::Refusal, which
 * the dispatcher turns into a response.
 */
#include "devservice/dev_service.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "agent/base/files.hpp"
#include "agent/base/text.hpp"
#include "agent/records/git_token.hpp"
#include "agent/records/heartbeat_records.hpp"
#include "agent/url/url.hpp"
#include "devservice/git_backend.hpp"
#include "devservice/pages.hpp"
#include "devservice/release_files.hpp"
#include "devservice/service_api.hpp"

namespace cairnfield::devservice {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kGitPrefix = "/git/";
// The user name that the code host accepts with a Git token, as the agent sends it for the
// "github" provider.
constexpr std::string_view kGitUser = "x-access-token";
// A machine counts as online on the status page while its last beat is this recent.
constexpr std::chrono::minutes kOnlineWindow{3};

// Eight letters of an alphabet without vowels or look-alikes, as "BCDF-GHJK".
std::string freshUserCode() {
  // Each random byte is reduced modulo the 20 letters: byte 45 gives 45 % 20 = 5, the letter H.
  // The dash goes in before the fifth letter and is part of the stored code.
  constexpr std::string_view kAlphabet = "BCDFGHJKLMNPQRSTVWXZ";
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  std::string code;
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    if (i == 4) code += '-';
    code += kAlphabet[bytes[i] % kAlphabet.size()];
  }
  return code;
}

// The fields of an application/x-www-form-urlencoded body or query.
std::map<std::string, std::string> formFields(std::string_view text) {
  // "user_code=BCDF-GHJK&decision=approve" yields two entries. A pair without "=" gets an empty
  // value, and when a name is repeated the first value stays, because emplace does not overwrite.
  std::map<std::string, std::string> fields;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    std::string pair(text.substr(0, amp));
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Plus signs become blanks before percent-decoding; the other way round, an encoded "%2B"
    // would end up as a blank instead of a plus.
    std::replace(pair.begin(), pair.end(), '+', ' ');
    const std::size_t equals = pair.find('=');
    const std::string name = url::percentDecode(pair.substr(0, equals));
    const std::string value = equals == std::string::npos ? std::string() : url::percentDecode(pair.substr(equals + 1));
    fields.emplace(name, value);
  }
  return fields;
}

// A missing field and an empty one look the same to the callers; both then fail the comparison
// with a code, token or decision.
std::string fieldOf(const std::map<std::string, std::string>& fields, const std::string& name) {
  const auto field = fields.find(name);
  return field == fields.end() ? std::string() : field->second;
}

// A user code as typed, in the form it was issued: upper case, no surrounding blanks.
std::string userCodeOf(std::string_view code) {
  std::string normal(trimmed(code));
  for (char& c : normal) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return normal;
}

// The projects' records as the API sends them.
Json projectsJson(const std::vector<DevProject>& projects) {
  Json records = Json::array();
  for (const auto& project : projects) records.push_back(project.project.toJson());
  return records;
}

}  // namespace

// The later initializers read settings_ and logger_, not the moved-from parameters, so the class
// has to declare these two members before state_ and projects_.
DevService::DevService(const asio::any_io_executor& executor, DevServiceSettings settings, log::Logger logger)
    : settings_(std::move(settings)),
      logger_(std::move(logger)),
      state_(settings_.stateFile),
      projects_(settings_.projectsFile, logger_),
      saveTimer_(executor) {
  files::ensureDir(settings_.scratchDir);
}

DevService::~DevService() {
  *alive_ = false;
  // An exception leaving a destructor would end the program, so a failed last save is only logged.
  // This flush also writes changes whose delayed save has not run yet.
  try {
    flush();
  } catch (const std::exception& error) {
    logger_.error("could not save the service's state", error);
  }
}

void DevService::flush() {
  if (state_.dirty()) state_.save();
}

// Groups frequent small changes into one write. The first change starts a one-second timer and
// later ones join it without extending it, so steady traffic cannot postpone the save for ever.
void DevService::scheduleSave() {
  if (saveScheduled_) return;
  saveScheduled_ = true;
  saveTimer_.expires_after(std::chrono::seconds(1));
  // Destroying the timer cancels the wait, but its handler can still be run afterwards. The
  // handler therefore holds its own copy of alive_ and checks it before touching any member
  // through this.
  saveTimer_.async_wait([this, alive = alive_](const boost::system::error_code&) {
    if (!*alive) return;
    // Cleared before the save, so that after a failure the next change can schedule another
    // attempt.
    saveScheduled_ = false;
    try {
      flush();
    } catch (const std::exception& error) {
      logger_.error("could not save the service's state", error);
    }
  });
}

// The request is taken by value because the coroutine may outlive the caller's object while it
// waits for Git.
asio::awaitable<Response> DevService::handle(Request request) {
  const std::string path = request.path();
  const std::string& method = request.method;
  struct Route {
    api::Route route;
    Response (DevService::*answer)(const Request&);
  };
  static constexpr Route kRoutes[] = {
      {api::kDeviceCodeRoute, &DevService::deviceCode}, {api::kDeviceTokenRoute, &DevService::deviceToken},
      {api::kSessionRoute, &DevService::getSession},    {api::kRegisterRoute, &DevService::registerAgent},
      {api::kHeartbeatRoute, &DevService::heartbeat},   {api::kGitTokenRoute, &DevService::gitToken},
      {{"GET", "/device"}, &DevService::devicePage},    {{"POST", "/device"}, &DevService::deviceDecision},
  };
  // Tells a known path with the wrong method (405) from an unknown path (404). The loop has to go
  // on after a method mismatch, since "/device" is listed once for GET and once for POST.
  bool pathKnown = false;
  for (const auto& route : kRoutes) {
    if (route.route.path != path) continue;
    pathKnown = true;
    if (route.route.method != method) continue;
    try {
      co_return (this->*route.answer)(request);
    } catch (const api::Refusal& refusal) {
      co_return refusal.response();
    }
  }
  if (pathKnown) co_return Response::error(405, "method not allowed");

  if (path == "/" && method == "GET") {
    co_return Response::html(
        statusPage(state_.agents(), projects_.current(), projects_.path().string(), kOnlineWindow));
  }
  if (path.starts_with(kGitPrefix)) co_return co_await git(std::move(request));
  if (path.starts_with(kReleasesPrefix) && method == "GET" && !settings_.releasesDir.empty()) {
    if (const auto file = releaseFile(settings_.releasesDir, path)) {
      co_return Response::fromFile(
          *file, file->extension() == ".txt" ? "text/plain; charset=utf-8" : "application/octet-stream");
    }
  }
  co_return Response::error(404, "not found");
}

// Uses the steady clock, so changes to the system time neither lengthen nor shorten a sign-in. A
// grant counts as expired at the very instant of expiresAt.
void DevService::dropExpiredGrants() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(grants_, [&](const auto& entry) { return entry.second.expiresAt <= now; });
}

// The map is keyed by the digest of the device code, so finding a user code takes a scan. The
// pointer is valid only until that grant is erased. Grants already decided are not returned, which
// makes a decision final.
DevService::DeviceGrant* DevService::pendingGrant(const std::string& userCode) {
  dropExpiredGrants();
  for (auto& [digest, grant] : grants_) {
    if (grant.userCode == userCode && grant.decision == DeviceGrant::Decision::pending) return &grant;
  }
  return nullptr;
}

Response DevService::deviceCode(const Request& request) {
  api::checkDeviceCodeRequest(api::requestBody(request));
  dropExpiredGrants();
  const std::string deviceCode = freshSecret("cfd");
  DeviceGrant grant;
  grant.userCode = freshUserCode();
  grant.formToken = freshSecret("form");
  grant.expiresAt = std::chrono::steady_clock::now() + settings_.deviceCodeLifetime;
  if (settings_.approveAll) grant.decision = DeviceGrant::Decision::approved;
  // Copied because the grant is moved into the map on the next line, while the log line and the
  // reply still need the code.
  const std::string userCode = grant.userCode;
  // Only the digest of the device code is kept; the code itself leaves in the reply, and a poll is
  // matched by hashing what the client sends.
  grants_[tokenDigest(deviceCode)] = std::move(grant);
  logger_.info("device sign-in started with code " + userCode +
               (settings_.approveAll
                    ? " (approved at once)"
                    : "; waiting for approval at " + settings_.publicUrl + "/device?user_code=" + userCode));
  return api::deviceCodeReply({deviceCode, userCode, settings_.publicUrl + "/device",
                               static_cast<double>(settings_.deviceCodeLifetime.count()),
                               static_cast<double>(settings_.deviceInterval.count())});
}

Response DevService::deviceToken(const Request& request) {
  // Expired grants are not dropped first here, so that a late poll can be told that its code
  // expired. If another request has already dropped the grant, the answer is an unknown code
  // instead.
  const auto entry = grants_.find(tokenDigest(api::deviceCodeOf(api::requestBody(request))));
  if (entry == grants_.end()) throw api::unknownDeviceCode();
  DeviceGrant& grant = entry->second;
  const auto now = std::chrono::steady_clock::now();
  if (grant.expiresAt <= now) {
    grants_.erase(entry);
    return api::deviceTokenRefusal(api::DeviceWait::expired);
  }
  // A client that polls at under half the interval is told to slow down.
  const bool tooSoon = grant.lastPoll && now - *grant.lastPoll < settings_.deviceInterval / 2;
  // Recorded for early polls too, so the next gap is measured from this poll and a client that
  // keeps hurrying keeps being slowed down.
  grant.lastPoll = now;
  switch (grant.decision) {
    case DeviceGrant::Decision::pending:
      return api::deviceTokenRefusal(tooSoon ? api::DeviceWait::slowDown : api::DeviceWait::pending);
    case DeviceGrant::Decision::denied:
      grants_.erase(entry);
      return api::deviceTokenRefusal(api::DeviceWait::denied);
    case DeviceGrant::Decision::approved:
      break;
  }
  // The grant is used up before the session is made, so one device code yields at most one
  // session.
  grants_.erase(entry);
  const std::string token = state_.createSession(settings_.userId, settings_.sessionLifetime);
  // Saved before the reply, not by the timer: a failed save throws, and the client never receives
  // a token that was not stored.
  state_.save();
  return api::accessTokenReply(token, static_cast<double>(settings_.sessionLifetime.count()));
}

SessionEntry DevService::callingSession(const Request& request) const {
  const auto token = api::bearerToken(request);
  const auto session = token ? state_.session(*token) : std::nullopt;
  if (!session) throw api::unauthorized();
  return *session;
}

Response DevService::getSession(const Request& request) {
  const SessionEntry session = callingSession(request);
  return api::sessionReply(session.userId, session.expiresAt,
                           {{"id", settings_.userId}, {"email", settings_.userEmail}, {"name", settings_.userName}});
}

Response DevService::registerAgent(const Request& request) {
  const SessionEntry session = callingSession(request);
  // The body is parsed after the session check, so a caller without a session is refused as
  // unauthorized whatever it sent.
  const auto registration = api::requestRecord<records::RegisterRequest>(request);
  auto [agent, agentToken] = state_.registerAgent(session.userId, registration, request.remoteAddress);
  state_.save();
  logger_.success("machine registered: " + agent.name + " (" + agent.id + ")");
  return api::registrationReply(agent, projectsJson(projects_.current()), agentToken);
}

// Returns a reference into state_. Callers that go on to change the state copy the id first
// instead of holding the reference.
const AgentEntry& DevService::callingAgent(const Request& request) const {
  const auto token = api::bearerToken(request);
  const AgentEntry* agent = token ? state_.agentByToken(*token) : nullptr;
  if (!agent) throw api::unauthorized();
  return *agent;
}

Response DevService::heartbeat(const Request& request) {
  const std::string agentId = callingAgent(request).id;
  const auto beat = api::requestRecord<records::HeartbeatRequest>(request);
  state_.recordHeartbeat(agentId, beat, request.remoteAddress);
  // A delayed save is enough here: a crash loses about a second of beats, and the next beat
  // replaces them.
  scheduleSave();
  return api::heartbeatReply(agentId, projectsJson(projects_.current()));
}

Response DevService::gitToken(const Request& request) {
  const std::string agentId = callingAgent(request).id;
  const auto tokenRequest = api::requestRecord<records::GitTokenRequest>(request);
  const DevProject* project = projects_.byId(tokenRequest.projectId);
  if (!project) throw api::unassignedProject(tokenRequest.projectId);
  auto [token, expiresAt] = state_.issueGitToken(agentId, project->project.id, settings_.gitTokenLifetime);
  scheduleSave();
  return api::gitTokenReply(token, settings_.publicUrl + "/git", expiresAt);
}

Response DevService::devicePage(const Request& request) {
  const std::string userCode = userCodeOf(fieldOf(formFields(request.query()), "user_code"));
  const DeviceGrant* grant = pendingGrant(userCode);
  if (!grant) return Response::html(unknownCodePage(userCode), 404);
  return Response::html(approvalPage(grant->userCode, grant->formToken));
}

Response DevService::deviceDecision(const Request& request) {
  const auto fields = formFields(request.body);
  const std::string userCode = userCodeOf(fieldOf(fields, "user_code"));
  DeviceGrant* grant = pendingGrant(userCode);
  if (!grant) return Response::html(unknownCodePage(userCode), 404);
  // The form token comes only with the page, so that another site cannot post a decision.
  if (fieldOf(fields, "form_token") != grant->formToken) return Response::html(unknownCodePage(userCode), 403);
  const std::string decision = fieldOf(fields, "decision");
  // Any other decision leaves the grant pending and shows the form again with the same form token,
  // so the user can still answer.
  if (decision != "approve" && decision != "deny") return Response::html(approvalPage(userCode, grant->formToken), 400);
  const bool approved = decision == "approve";
  // The grant stays in the map after the decision; the client's next poll in deviceToken collects
  // the outcome and removes it.
  grant->decision = approved ? DeviceGrant::Decision::approved : DeviceGrant::Decision::denied;
  logger_.info("device sign-in with code " + userCode + (approved ? " approved" : " denied"));
  return Response::html(decisionPage(approved, userCode));
}

asio::awaitable<Response> DevService::git(Request request) {
  // "/git/local/<name>.git/info/refs?service=git-upload-pack" or ".../git-upload-pack"; no other
  // file of a repository is served.
  const std::string path = request.path();
  const std::string ownerPrefix = std::string(kGitPrefix) + std::string(kLocalOwner) + "/";
  if (!path.starts_with(ownerPrefix)) co_return Response::error(404, "not found");
  const std::string rest = path.substr(ownerPrefix.size());
  // For "/git/local/site.git/info/refs" the rest is "site.git/info/refs": the name is "site" and,
  // after the five characters of ".git/", the operation is "info/refs".
  const std::size_t suffix = rest.find(".git/");
  if (suffix == std::string::npos) co_return Response::error(404, "not found");
  const std::string name = rest.substr(0, suffix);
  const std::string operation = rest.substr(suffix + 5);
  // The query must hold exactly this one field. Asking for git-receive-pack, which a push does
  // first, matches neither form and gets 404.
  const bool advertise =
      operation == "info/refs" && request.method == "GET" &&
      formFields(request.query()) == std::map<std::string, std::string>{{"service", "git-upload-pack"}};
  const bool uploadPack = operation == "git-upload-pack" && request.method == "POST";
  if (!advertise && !uploadPack) co_return Response::error(404, "only fetching over smart HTTP is served");
  const DevProject* project = projects_.byRepositoryName(name);
  if (!project) co_return Response::error(404, "not found");

  const auto credentials = basicCredentials(request.header("authorization").value_or(""));
  const auto token =
      credentials && credentials->first == kGitUser ? state_.gitToken(credentials->second) : std::nullopt;
  // A token reads every repository the service assigns to its machine: the agent keeps one
  // token per code host connection, and all of this service's projects share one.
  const auto& agents = state_.agents();
  // A token alone is not enough: the machine it was issued to must still be registered.
  const bool machineKnown = token && std::any_of(agents.begin(), agents.end(),
                                                 [&](const AgentEntry& agent) { return agent.id == token->agentId; });
  if (!machineKnown) {
    Response challenge = Response::error(401, "a valid Git token for this repository is required");
    // Git clients usually try without credentials first and send them after a 401 that carries
    // this header.
    challenge.headers.emplace_back("WWW-Authenticate", "Basic realm=\"cairnfield\"");
    co_return challenge;
  }

  // The path is rebuilt from the repository's own location, not from the URL:
  // "/srv/repos/site.git" gives the root "/srv/repos" and the path "/site.git/info/refs". All that
  // is needed from project is copied before the wait below.
  GitBackendCall call;
  call.projectRoot = project->repository.parent_path();
  call.pathInfo = "/" + project->repository.filename().string() + "/" + operation;
  call.method = request.method;
  call.query = request.query();
  call.body = std::move(request.body);
  // Fetch bodies may be compressed, and the protocol version travels in git-protocol, so the
  // backend needs these headers. The authorization header is not passed on.
  for (const char* header : {"content-type", "content-encoding", "git-protocol"}) {
    if (const auto value = request.header(header)) call.headers.emplace_back(header, *value);
  }
  // Credentials are present here, because machineKnown requires a token and a token is looked up
  // only when credentials were parsed.
  call.remoteUser = credentials->first;
  call.remoteAddress = request.remoteAddress;
  const GitBackendReply reply = co_await runGitBackend(std::move(call), settings_.scratchDir);
  Response response;
  response.status = reply.status;
  response.headers = reply.headers;
  response.body = reply.body;
  co_return response;
}

}  // namespace cairnfield::devservice
