/*
 * Translates between HTTP messages and the values the routes work with, and keeps no state. On the
 * way in, the readers check a request step by step and throw a Refusal that already holds the
 * finished error response; on the way out, the reply functions build the JSON bodies. Looking up
 * tokens, machines and projects stays with the caller.
 */
#include "devservice/service_api.hpp"

#include "agent/base/describe_error.hpp"
#include "agent/base/text.hpp"

namespace cairnfield::devservice::api {

// Like the two functions after it, this returns the refusal without throwing it; the caller throws
// it or sends its response.
Refusal unauthorized() { return Refusal(401, "unauthorized"); }

Refusal unassignedProject(const std::string& projectId) {
  return Refusal(404, "project " + projectId + " is not assigned to this machine");
}

Refusal unknownDeviceCode() { return Refusal(400, "invalid_grant"); }

// The scheme must be spelled "Bearer" with this case and a space after it. A header with nothing
// but blanks after the scheme counts as no token, so callers never look up an empty one.
std::optional<std::string> bearerToken(const Request& request) {
  const auto header = request.header("authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (!header || !header->starts_with(kScheme)) return std::nullopt;
  std::string token(trimmed(std::string_view(*header).substr(kScheme.size())));
  if (token.empty()) return std::nullopt;
  return token;
}

// Readers that take the result rely on its being an object, since `value` throws on other kinds of
// JSON.
Json requestBody(const Request& request) {
  Json body = parseJson(request.body);
  if (body.is_discarded() || !body.is_object()) throw Refusal(400, "the request body must be a JSON object");
  return body;
}

// Called from the `requestRecord` template, which has no return after its catch block and depends
// on this never returning.
void detail::refuseRecord(const std::exception& error) { throw Refusal(400, describeError(error)); }

void checkDeviceCodeRequest(const Json& body) {
  // A missing client id reads as empty text and so is refused too.
  if (body.value("client_id", "") != kClientId) throw Refusal(400, "invalid_client");
}

// The checks run in a fixed order, client, grant type, code, and the first that fails decides
// which error the client sees.
std::string deviceCodeOf(const Json& body) {
  checkDeviceCodeRequest(body);
  if (body.value("grant_type", "") != kDeviceGrantType) throw Refusal(400, "unsupported_grant_type");
  const auto code = body.find("device_code");
  if (code == body.end() || !code->is_string()) throw Refusal(400, "invalid_request");
  return code->get<std::string>();
}

// The user code is appended without URL encoding, so it must consist of characters that need none,
// and `verificationUri` must not have a query of its own.
Response deviceCodeReply(const DeviceCodeGrant& grant) {
  return Response::json(Json{
      {"device_code", grant.deviceCode},
      {"user_code", grant.userCode},
      {"verification_uri", grant.verificationUri},
      {"verification_uri_complete", grant.verificationUri + "?user_code=" + grant.userCode},
      {"expires_in", numberJson(grant.expiresIn)},
      {"interval", numberJson(grant.interval)},
  });
}

// All four answers have status 400; a polling client tells "keep waiting" from "give up" by the
// error text alone. The expired case leaves the switch for the final return, which also gives the
// function a value on every path.
Response deviceTokenRefusal(DeviceWait wait) {
  switch (wait) {
    case DeviceWait::pending:
      return Response::error(400, "authorization_pending");
    case DeviceWait::slowDown:
      return Response::error(400, "slow_down");
    case DeviceWait::denied:
      return Response::error(400, "access_denied");
    case DeviceWait::expired:
      break;
  }
  return Response::error(400, "expired_token");
}

Response accessTokenReply(const std::string& token, double expiresIn) {
  return Response::json(
      Json{{"access_token", token}, {"token_type", "Bearer"}, {"expires_in", numberJson(expiresIn)}, {"scope", ""}});
}

Response sessionReply(const std::string& userId, records::Instant expiresAt, const Json& user) {
  return Response::json(
      Json{{"session", {{"userId", userId}, {"expiresAt", records::formatInstant(expiresAt)}}}, {"user", user}});
}

// `online` and `status` are fixed, as the machine is calling at this moment. An empty address and
// an absent version become null, so both members are present in every reply.
Response registrationReply(const AgentEntry& agent, const Json& projects, const std::string& token) {
  Json projectIds = Json::array();
  for (const auto& project : projects) projectIds.push_back(project.value("id", ""));
  const Json record{
      {"arch", agent.arch},
      {"createdOn", records::formatInstant(agent.createdOn)},
      {"id", agent.id},
      {"lastIp", agent.lastIp.empty() ? Json(nullptr) : Json(agent.lastIp)},
      {"lastSeenAt", records::formatInstant(agent.lastSeenAt)},
      {"name", agent.name},
      {"online", true},
      {"os", agent.os},
      {"projectIds", projectIds},
      {"status", "active"},
      {"version", agent.version ? Json(*agent.version) : Json(nullptr)},
  };
  return Response::json(Json{{"agent", record}, {"token", token}});
}

Response heartbeatReply(const std::string& agentId, Json projects) {
  return Response::json(Json{{"agentId", agentId}, {"projects", std::move(projects)}});
}

Response gitTokenReply(const std::string& token, const std::string& baseUrl, records::Instant expiresAt) {
  return Response::json(Json{
      {"accountLogin", "cairnfield-devservice"},
      {"baseUrl", baseUrl},
      {"expiresAt", records::formatInstant(expiresAt)},
      {"permissions", {{"contents", "read"}, {"metadata", "read"}}},
      {"token", token},
  });
}

}  // namespace cairnfield::devservice::api
