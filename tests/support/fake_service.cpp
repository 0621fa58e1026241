#include "tests/support/fake_service.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <random>
#include <utility>

#include "agent/base/describe_error.hpp"
#include "agent/records/agent_records.hpp"
#include "agent/records/git_token.hpp"
#include "agent/records/heartbeat_records.hpp"
#include "agent/records/instant.hpp"

namespace cairnfield::testing {

namespace asio = boost::asio;

struct FakeServiceState {
  std::mt19937_64 random{std::random_device{}()};

  double deviceCodeExpiresIn = 900;
  double deviceCodeInterval = 0;
  std::optional<Reply> deviceCodeReply;
  std::deque<TokenOutcome> tokenScript;
  bool approved = false;
  double accessTokenLifetime = 604800;
  std::vector<std::string> deviceCodes;
  std::vector<std::string> accessTokens;

  std::optional<Json> user = Json{{"id", "user-1"}, {"email", "ada@example.com"}, {"name", "Ada Lovelace"}};

  std::string agentId;
  std::vector<std::string> agentTokens;
  Json projects = Json::array();
  std::vector<Json> heartbeats;
  std::string gitBaseUrl = "http://127.0.0.1:9/git";
  std::vector<std::string> gitTokens;
  std::chrono::milliseconds gitTokenLifetime = std::chrono::hours(1);
  std::map<std::string, std::chrono::system_clock::time_point, std::less<>> gitTokenExpiry;

  std::vector<ServiceCall> calls;
  std::map<std::string, Reply> misbehaviour;

  // `prefix`, "-" and 32 random hexadecimal digits.
  std::string freshToken(const std::string& prefix) {
    char digits[33];
    std::snprintf(digits, sizeof digits, "%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    return prefix + "-" + digits;
  }

  std::string freshUuid() {
    const auto high = random();
    const auto low = random();
    char text[37];
    std::snprintf(text, sizeof text, "%08llx-%04llx-4%03llx-%04llx-%012llx",
                  static_cast<unsigned long long>(high >> 32), static_cast<unsigned long long>((high >> 16) & 0xffff),
                  static_cast<unsigned long long>(high & 0xfff),
                  static_cast<unsigned long long>(0x8000 | ((low >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(low & 0xffffffffffffULL));
    return text;
  }

  std::string issueSession() {
    accessTokens.push_back(freshToken("session"));
    return accessTokens.back();
  }

  std::string issueAgentToken() {
    agentTokens.push_back(freshToken("agent"));
    return agentTokens.back();
  }
};

namespace {

using State = std::shared_ptr<FakeServiceState>;

Reply jsonReply(const Json& body, int status = 200) { return Reply::json(toCompactText(body), status); }

Reply errorReply(const std::string& error, int status) { return jsonReply(Json{{"error", error}}, status); }

std::string nowText(std::chrono::milliseconds later = std::chrono::milliseconds(0)) {
  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  return records::formatInstant(now + later);
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Whether the request carries "Bearer <token>" with one of `tokens`.
bool carriesToken(const RecordedRequest& request, const std::vector<std::string>& tokens) {
  const auto authorization = request.header("authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (!authorization || !authorization->starts_with(kScheme)) return false;
  return contains(tokens, authorization->substr(kScheme.size()));
}

// The request body as a JSON object; nothing when it is none.
std::optional<Json> jsonBody(const RecordedRequest& request) {
  Json body = Json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

// A handler that records the call under `operation` and answers with `answer`.
Handler recorded(State state, std::string operation,
                 std::function<Reply(FakeServiceState&, const RecordedRequest&)> answer) {
  return [state, operation, answer](RecordedRequest request) -> asio::awaitable<Reply> {
    state->calls.push_back({operation, std::chrono::steady_clock::now()});
    if (const auto misbehaving = state->misbehaviour.find(operation); misbehaving != state->misbehaviour.end()) {
      co_return misbehaving->second;
    }
    co_return answer(*state, request);
  };
}

Reply deviceCode(FakeServiceState& state, const RecordedRequest& request) {
  if (state.deviceCodeReply) return *state.deviceCodeReply;
  const auto body = jsonBody(request);
  if (!body || body->value("client_id", "") != "cairnfield-cli") return errorReply("invalid_client", 400);
  state.deviceCodes.push_back(state.freshToken("device"));
  const std::string userCode = "WDJB-MJHT";
  return jsonReply(Json{
      {"device_code", state.deviceCodes.back()},
      {"user_code", userCode},
      {"verification_uri", "http://127.0.0.1/device"},
      {"verification_uri_complete", "http://127.0.0.1/device?user_code=" + userCode},
      {"expires_in", numberJson(state.deviceCodeExpiresIn)},
      {"interval", numberJson(state.deviceCodeInterval)},
  });
}

Reply deviceToken(FakeServiceState& state, const RecordedRequest& request) {
  const auto body = jsonBody(request);
  if (!body || body->value("client_id", "") != "cairnfield-cli") return errorReply("invalid_client", 400);
  if (body->value("grant_type", "") != "urn:ietf:params:oauth:grant-type:device_code") {
    return errorReply("unsupported_grant_type", 400);
  }
  if (!contains(state.deviceCodes, body->value("device_code", ""))) return errorReply("invalid_grant", 400);

  TokenOutcome outcome = state.approved ? TokenOutcome::approve() : TokenOutcome::pending();
  if (!state.tokenScript.empty()) {
    outcome = std::move(state.tokenScript.front());
    state.tokenScript.pop_front();
  }
  switch (outcome.kind) {
    case TokenOutcome::Kind::pending:
      return errorReply("authorization_pending", 400);
    case TokenOutcome::Kind::slowDown:
      return errorReply("slow_down", 400);
    case TokenOutcome::Kind::deny:
      return errorReply("access_denied", 400);
    case TokenOutcome::Kind::expire:
      return errorReply("expired_token", 400);
    case TokenOutcome::Kind::custom:
      return outcome.reply;
    case TokenOutcome::Kind::approve:
      break;
  }
  const std::string token = state.issueSession();
  return jsonReply(Json{{"access_token", token},
                        {"token_type", "Bearer"},
                        {"expires_in", numberJson(state.accessTokenLifetime)},
                        {"scope", ""}});
}

Reply getSession(FakeServiceState& state, const RecordedRequest& request) {
  if (!carriesToken(request, state.accessTokens)) return errorReply("unauthorized", 401);
  if (!state.user) return jsonReply(nullptr);
  return jsonReply(
      Json{{"session", {{"userId", state.user->value("id", "user-1")}, {"expiresAt", nowText(std::chrono::hours(24))}}},
           {"user", *state.user}});
}

Reply registerAgent(FakeServiceState& state, const RecordedRequest& request) {
  if (!carriesToken(request, state.accessTokens)) return errorReply("unauthorized", 401);
  records::RegisterRequest registration;
  try {
    registration = records::RegisterRequest::validate(jsonBody(request).value_or(Json(nullptr)));
  } catch (const std::exception& error) {
    return errorReply(describeError(error), 400);
  }
  const std::string token = state.issueAgentToken();
  Json projectIds = Json::array();
  for (const auto& project : state.projects) projectIds.push_back(project.value("id", ""));
  Json agent = Json{
      {"arch", registration.arch},
      {"createdOn", nowText()},
      {"id", state.agentId},
      {"lastIp", "127.0.0.1"},
      {"lastSeenAt", nowText()},
      {"name", registration.name},
      {"online", true},
      {"os", registration.os},
      {"projectIds", projectIds},
      {"status", "active"},
      {"version", registration.version ? Json(*registration.version) : Json(nullptr)},
  };
  return jsonReply(Json{{"agent", agent}, {"token", token}});
}

Reply heartbeat(FakeServiceState& state, const RecordedRequest& request) {
  if (!carriesToken(request, state.agentTokens)) return errorReply("unauthorized", 401);
  const auto body = jsonBody(request);
  try {
    records::HeartbeatRequest::validate(body.value_or(Json(nullptr)));
  } catch (const std::exception& error) {
    return errorReply(describeError(error), 400);
  }
  state.heartbeats.push_back(*body);
  return jsonReply(Json{{"agentId", state.agentId}, {"projects", state.projects}});
}

Reply gitToken(FakeServiceState& state, const RecordedRequest& request) {
  if (!carriesToken(request, state.agentTokens)) return errorReply("unauthorized", 401);
  records::GitTokenRequest tokenRequest;
  try {
    tokenRequest = records::GitTokenRequest::validate(jsonBody(request).value_or(Json(nullptr)));
  } catch (const std::exception& error) {
    return errorReply(describeError(error), 400);
  }
  const bool assigned = std::any_of(state.projects.begin(), state.projects.end(), [&](const Json& project) {
    return project.value("id", "") == tokenRequest.projectId;
  });
  if (!assigned) return errorReply("project " + tokenRequest.projectId + " is not assigned to this agent", 404);
  state.gitTokens.push_back(state.freshToken("git"));
  state.gitTokenExpiry[state.gitTokens.back()] = std::chrono::system_clock::now() + state.gitTokenLifetime;
  return jsonReply(Json{
      {"accountLogin", "cairnfield-deployer"},
      {"baseUrl", state.gitBaseUrl},
      {"expiresAt", nowText(state.gitTokenLifetime)},
      {"permissions", {{"contents", "read"}, {"metadata", "read"}}},
      {"token", state.gitTokens.back()},
  });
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
  state_->agentId = state_->freshUuid();
  server_->route("POST", "/api/auth/device/code", recorded(state_, "device code", deviceCode));
  server_->route("POST", "/api/auth/device/token", recorded(state_, "device token", deviceToken));
  server_->route("GET", "/api/auth/get-session", recorded(state_, "get session", getSession));
  server_->route("POST", "/api/cli/register", recorded(state_, "register", registerAgent));
  server_->route("POST", "/api/cli/heartbeat", recorded(state_, "heartbeat", heartbeat));
  server_->route("POST", "/api/cli/git/token", recorded(state_, "git token", gitToken));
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

void FakeService::approve() { state_->approved = true; }

void FakeService::setAccessTokenLifetime(double seconds) { state_->accessTokenLifetime = seconds; }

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
  return entry != state_->gitTokenExpiry.end() && std::chrono::system_clock::now() < entry->second;
}

void FakeService::misbehave(const std::string& operation, std::optional<Reply> reply) {
  if (reply) {
    state_->misbehaviour.insert_or_assign(operation, std::move(*reply));
  } else {
    state_->misbehaviour.erase(operation);
  }
}

const std::vector<ServiceCall>& FakeService::calls() const { return state_->calls; }

std::size_t FakeService::callCount(const std::string& operation) const {
  return std::count_if(state_->calls.begin(), state_->calls.end(),
                       [&](const ServiceCall& call) { return call.operation == operation; });
}

}  // namespace cairnfield::testing
