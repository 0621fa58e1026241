/*
 * Answers the deployment service's routes from one in-memory state object that the route functions
 * and the public methods share. Handlers look at that state when a call arrives, so a changed
 * setting counts from the next call on. Each route goes through recorded(), which logs the call,
 * then applies a set misbehaviour, then runs the route's function and turns a thrown refusal into
 * a reply. Tokens link the routes: a device code leads to an access token, that to an agent token,
 * and that to heartbeats and Git tokens. The state has no lock, so the methods must not run on
 * another thread while a handler does.
 */
#include "tests/support/fake_service.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <utility>

#include "agent/records/agent_records.hpp"
#include "agent/records/git_token.hpp"
#include "agent/records/heartbeat_records.hpp"
#include "agent/records/instant.hpp"
#include "devservice/service_api.hpp"
#include "devservice/service_state.hpp"

namespace cairnfield::testing {

namespace asio = boost::asio;

// The route handlers hold shared pointers of their own to this, so it lives as long as any of them
// does, even past the FakeService.
struct FakeServiceState {
  double deviceCodeExpiresIn = 900;
  double deviceCodeInterval = 0;
  std::optional<Reply> deviceCodeReply;
  // Taken from the front, one per token request with a known device code; goes before `approved`
  // while it has entries.
  std::deque<TokenOutcome> tokenScript;
  bool approved = false;
  // Only reported in the reply: requireToken() does not look at it, so an issued access token
  // stays accepted however small this is.
  double accessTokenLifetime = 604800;
  std::vector<std::string> deviceCodes;
  std::vector<std::string> accessTokens;

  std::optional<Json> user = Json{{"id", "user-1"}, {"email", "ada@example.com"}, {"name", "Ada Lovelace"}};

  std::string agentId = devservice::freshUuid();
  std::vector<std::string> agentTokens;
  Json projects = Json::array();
  std::vector<Json> heartbeats;
  std::string gitBaseUrl = "http://127.0.0.1:9/git";
  std::vector<std::string> gitTokens;
  std::chrono::milliseconds gitTokenLifetime = std::chrono::hours(1);
  // The transparent std::less<> lets acceptsGitToken() look up a string_view without building a
  // string from it.
  std::map<std::string, std::chrono::system_clock::time_point, std::less<>> gitTokenExpiry;

  std::vector<ServiceCall> calls;
  // Keyed by the operation names given in addRoutes(); an entry under any other name has no
  // effect.
  std::map<std::string, Reply> misbehaviour;

  // Tokens in the development service's forms, so that what the agent sees of them is the same.
  std::string issueSession() {
    accessTokens.push_back(devservice::freshSecret("cfs"));
    return accessTokens.back();
  }

  std::string issueAgentToken() {
    agentTokens.push_back(devservice::freshSecret("cfa"));
    return agentTokens.back();
  }
};

namespace {

using State = std::shared_ptr<FakeServiceState>;
using devservice::Response;
namespace api = devservice::api;

Reply replyOf(const Response& response) {
  Reply reply;
  reply.status = response.status;
  reply.headers = response.headers;
  reply.body = response.body;
  return reply;
}

// Cuts the current time to whole milliseconds before adding, so the result may lie just under 1 ms
// early. A negative argument gives a past instant: -1000 ms is one second ago.
records::Instant nowPlus(std::chrono::milliseconds later = std::chrono::milliseconds(0)) {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()) + later;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Refuses the request unless it carries "Bearer <token>" with one of `tokens`.
void requireToken(const RecordedRequest& request, const std::vector<std::string>& tokens) {
  const auto token = api::bearerToken(request);
  // A missing token and an unknown one meet the same refusal. Which list the caller passes decides
  // the kind of token that a route takes.
  if (!token || !contains(tokens, *token)) throw api::unauthorized();
}

// A handler that records the call under `operation` and answers with `answer`, or with the
// refusal it throws.
Handler recorded(State state, std::string operation,
                 std::function<Reply(FakeServiceState&, const RecordedRequest&)> answer) {
  // The captures live in the lambda object, not in the coroutine frame, so the handler must
  // outlive the call. The body awaits nothing, so once started it reaches its co_return without
  // another handler on the same thread stepping in.
  return [state, operation, answer](RecordedRequest request) -> asio::awaitable<Reply> {
    // Logged before anything can refuse the call, so callCount() includes refused and misbehaving
    // calls.
    state->calls.push_back({operation, std::chrono::steady_clock::now()});
    // Looked up before the route's function runs, so such a call issues no token, keeps no
    // heartbeat and uses up no scripted outcome.
    if (const auto misbehaving = state->misbehaviour.find(operation); misbehaving != state->misbehaviour.end()) {
      co_return misbehaving->second;
    }
    // Only a Refusal becomes a reply here; any other exception leaves the coroutine and reaches
    // whoever awaits it.
    try {
      co_return answer(*state, request);
    } catch (const api::Refusal& refusal) {
      co_return replyOf(refusal.response());
    }
  };
}

Reply deviceCode(FakeServiceState& state, const RecordedRequest& request) {
  // The fixed reply comes before the request check: the body is not examined and no device code is
  // issued.
  if (state.deviceCodeReply) return *state.deviceCodeReply;
  api::checkDeviceCodeRequest(api::requestBody(request));
  state.deviceCodes.push_back(devservice::freshSecret("cfd"));
  return replyOf(api::deviceCodeReply({state.deviceCodes.back(), "WDJB-MJHT", "http://127.0.0.1/device",
                                       state.deviceCodeExpiresIn, state.deviceCodeInterval}));
}

Reply deviceToken(FakeServiceState& state, const RecordedRequest& request) {
  // Checked before the script is touched, so a poll with an unknown device code does not use up a
  // scripted outcome.
  if (!contains(state.deviceCodes, api::deviceCodeOf(api::requestBody(request)))) throw api::unknownDeviceCode();
  // The default for an empty queue. With slowDown and approve scripted and approve() not called,
  // the first poll gets slow_down, the second an access token and the third authorization_pending,
  // because a scripted approval does not set `approved`.
  TokenOutcome outcome = state.approved ? TokenOutcome::approve() : TokenOutcome::pending();
  if (!state.tokenScript.empty()) {
    outcome = std::move(state.tokenScript.front());
    state.tokenScript.pop_front();
  }
  switch (outcome.kind) {
    case TokenOutcome::Kind::pending:
      return replyOf(api::deviceTokenRefusal(api::DeviceWait::pending));
    case TokenOutcome::Kind::slowDown:
      return replyOf(api::deviceTokenRefusal(api::DeviceWait::slowDown));
    case TokenOutcome::Kind::deny:
      return replyOf(api::deviceTokenRefusal(api::DeviceWait::denied));
    case TokenOutcome::Kind::expire:
      return replyOf(api::deviceTokenRefusal(api::DeviceWait::expired));
    case TokenOutcome::Kind::custom:
      return outcome.reply;
    case TokenOutcome::Kind::approve:
      break;
  }
  // Reached only for an approval. The device code stays in the list, so a further approved poll
  // with it gets another fresh access token.
  return replyOf(api::accessTokenReply(state.issueSession(), state.accessTokenLifetime));
}

Reply getSession(FakeServiceState& state, const RecordedRequest& request) {
  requireToken(request, state.accessTokens);
  // The token was checked first, so an unknown token is refused even when there is no user.
  if (!state.user) return replyOf(Response::json(nullptr));
  // A user set without an id is reported as "user-1". The expiry is counted from this lookup, so
  // it moves forward with every call.
  return replyOf(api::sessionReply(state.user->value("id", "user-1"), nowPlus(std::chrono::hours(24)), *state.user));
}

Reply registerAgent(FakeServiceState& state, const RecordedRequest& request) {
  requireToken(request, state.accessTokens);
  const auto registration = api::requestRecord<records::RegisterRequest>(request);
  // Built for the reply alone and not stored; what remains of a registration is its agent token.
  // That is issued last, so a request refused above adds none.
  devservice::AgentEntry agent;
  agent.id = state.agentId;
  agent.name = registration.name;
  agent.os = registration.os;
  agent.arch = registration.arch;
  agent.version = registration.version;
  agent.lastIp = request.remoteAddress;
  agent.createdOn = agent.lastSeenAt = nowPlus();
  return replyOf(api::registrationReply(agent, state.projects, state.issueAgentToken()));
}

Reply heartbeat(FakeServiceState& state, const RecordedRequest& request) {
  requireToken(request, state.agentTokens);
  // The parsed record is dropped: the call is there to throw on a bad body before the heartbeat is
  // kept. The raw JSON is stored instead, so tests see the fields as they were sent.
  api::requestRecord<records::HeartbeatRequest>(request);
  state.heartbeats.push_back(api::requestBody(request));
  return replyOf(api::heartbeatReply(state.agentId, state.projects));
}

Reply gitToken(FakeServiceState& state, const RecordedRequest& request) {
  requireToken(request, state.agentTokens);
  const auto tokenRequest = api::requestRecord<records::GitTokenRequest>(request);
  // Looks at the list as it is now, so setProjects() can also withdraw a project. The check comes
  // before a token is issued.
  const bool assigned = std::any_of(state.projects.begin(), state.projects.end(), [&](const Json& project) {
    return project.value("id", "") == tokenRequest.projectId;
  });
  if (!assigned) throw api::unassignedProject(tokenRequest.projectId);
  state.gitTokens.push_back(devservice::freshSecret("cfg"));
  // Computed once, so the expiry told to the agent is the very instant that acceptsGitToken()
  // compares with.
  const records::Instant expiresAt = nowPlus(state.gitTokenLifetime);
  state.gitTokenExpiry[state.gitTokens.back()] = expiresAt;
  return replyOf(api::gitTokenReply(state.gitTokens.back(), state.gitBaseUrl, expiresAt));
}

}  // namespace

FakeService::FakeService(const asio::any_io_executor& executor)
    : state_(std::make_shared<FakeServiceState>()), server_(std::make_unique<HttpTestServer>(executor)) {
  addRoutes();
}

FakeService::FakeService(const asio::any_io_executor& executor, const CertifiedKey& identity)
    : state_(std::make_shared<FakeServiceState>()), server_(std::make_unique<HttpTestServer>(executor, identity)) {
  addRoutes();
}

FakeService::~FakeService() = default;

void FakeService::addRoutes() {
  const auto add = [this](const api::Route& route, std::string operation, auto answer) {
    server_->route(std::string(route.method), std::string(route.path), recorded(state_, std::move(operation), answer));
  };
  // These names are the keys for misbehave(), callCount() and ServiceCall; renaming one here
  // silently disconnects tests that use the old name.
  add(api::kDeviceCodeRoute, "device code", deviceCode);
  add(api::kDeviceTokenRoute, "device token", deviceToken);
  add(api::kSessionRoute, "get session", getSession);
  add(api::kRegisterRoute, "register", registerAgent);
  add(api::kHeartbeatRoute, "heartbeat", heartbeat);
  add(api::kGitTokenRoute, "git token", gitToken);
}

std::string FakeService::baseUrl() const {
  std::string url = server_->url("/");
  url.pop_back();
  return url;
}

HttpTestServer& FakeService::server() { return *server_; }

void FakeService::setDeviceCodeTiming(double expiresIn, double interval) {
  state_->deviceCodeExpiresIn = expiresIn;
  state_->deviceCodeInterval = interval;
}

void FakeService::setDeviceCodeReply(std::optional<Reply> reply) { state_->deviceCodeReply = std::move(reply); }

void FakeService::scriptToken(std::vector<TokenOutcome> outcomes) {
  for (auto& outcome : outcomes) state_->tokenScript.push_back(std::move(outcome));
}

// Nothing sets this back, and it applies to every device code, whether issued before or after.
void FakeService::approve() { state_->approved = true; }

void FakeService::setAccessTokenLifetime(double seconds) { state_->accessTokenLifetime = seconds; }

// Like the other list getters, this refers to the live list, which grows as calls arrive; copy it
// to keep a snapshot or to use it after the service is gone.
const std::vector<std::string>& FakeService::deviceCodes() const { return state_->deviceCodes; }

const std::vector<std::string>& FakeService::accessTokens() const { return state_->accessTokens; }

std::string FakeService::issueSession() { return state_->issueSession(); }

void FakeService::setUser(std::optional<Json> user) { state_->user = std::move(user); }

std::string FakeService::issueAgentToken() { return state_->issueAgentToken(); }

const std::vector<std::string>& FakeService::agentTokens() const { return state_->agentTokens; }

const std::string& FakeService::agentId() const { return state_->agentId; }

void FakeService::setProjects(Json projects) { state_->projects = std::move(projects); }

const std::vector<Json>& FakeService::heartbeats() const { return state_->heartbeats; }

void FakeService::setGitBaseUrl(std::string baseUrl) { state_->gitBaseUrl = std::move(baseUrl); }

const std::vector<std::string>& FakeService::gitTokens() const { return state_->gitTokens; }

void FakeService::setGitTokenLifetime(std::chrono::milliseconds lifetime) { state_->gitTokenLifetime = lifetime; }

bool FakeService::acceptsGitToken(std::string_view token) const {
  const auto entry = state_->gitTokenExpiry.find(token);
  // The expiry instant itself no longer counts as valid, so a lifetime of zero gives a token that
  // is refused at once.
  return entry != state_->gitTokenExpiry.end() && std::chrono::system_clock::now() < entry->second;
}

void FakeService::misbehave(const std::string& operation, std::optional<Reply> reply) {
  if (reply) {
    state_->misbehaviour.insert_or_assign(operation, std::move(*reply));
  } else {
    // Erasing an operation that has no entry is harmless.
    state_->misbehaviour.erase(operation);
  }
}

const std::vector<ServiceCall>& FakeService::calls() const { return state_->calls; }

std::size_t FakeService::callCount(const std::string& operation) const {
  return std::count_if(state_->calls.begin(), state_->calls.end(),
                       [&](const ServiceCall& call) { return call.operation == operation; });
}

}  // namespace cairnfield::testing
