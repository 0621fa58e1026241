#pragma once
// The deployment service's API as the agent meets it: how a route reads its request (a JSON
// body, the bearer token, the records it must hold) and the refusals and replies it answers
// with. The development service and the tests' scripted service both answer through these, so
// that the texts the agent reads are written once; each keeps its own state and decides who is
// known and what is assigned.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/json.hpp"
#include "agent/records/instant.hpp"
#include "devservice/http_server.hpp"
#include "devservice/service_state.hpp"

namespace cairnfield::devservice::api {

// The client id the agent signs in with, and the grant type of its token requests.
inline constexpr std::string_view kClientId = "cairnfield-cli";
inline constexpr std::string_view kDeviceGrantType = "urn:ietf:params:oauth:grant-type:device_code";

// The method and path of each of the API's routes.
struct Route {
  std::string_view method;
  std::string_view path;
};
inline constexpr Route kDeviceCodeRoute{"POST", "/api/auth/device/code"};
inline constexpr Route kDeviceTokenRoute{"POST", "/api/auth/device/token"};
inline constexpr Route kSessionRoute{"GET", "/api/auth/get-session"};
inline constexpr Route kRegisterRoute{"POST", "/api/cli/register"};
inline constexpr Route kHeartbeatRoute{"POST", "/api/cli/heartbeat"};
inline constexpr Route kGitTokenRoute{"POST", "/api/cli/git/token"};

// A request that a route refuses, with the reply that says why; thrown by the readers below and
// answered by the route's caller.
class Refusal : public std::exception {
 public:
  Refusal(int status, std::string_view error) : response_(Response::error(status, error)) {}
  const char* what() const noexcept override { return "refused"; }
  const Response& response() const { return response_; }

 private:
  Response response_;
};

// 401 {"error":"unauthorized"}: a call without a token that the route takes.
Refusal unauthorized();
// 404: the project of a Git token request is not assigned to the calling machine.
Refusal unassignedProject(const std::string& projectId);
// 400 {"error":"invalid_grant"}: a token request with a device code that was never issued (or
// is forgotten).
Refusal unknownDeviceCode();

// The bearer token of the request's Authorization header.
std::optional<std::string> bearerToken(const Request& request);
// The request's body as a JSON object; refused with 400 when it is anything else.
Json requestBody(const Request& request);
// The request's body as a `Record` (RegisterRequest, HeartbeatRequest, GitTokenRequest, ...),
// validated; refused with 400 and the rule it breaks.
template <class Record>
Record requestRecord(const Request& request);

// --- device sign-in
// Checks a device-code request's client; refused with the OAuth error otherwise.
void checkDeviceCodeRequest(const Json& body);
// The device code of a token request, once its client and grant type are checked.
std::string deviceCodeOf(const Json& body);

struct DeviceCodeGrant {
  std::string deviceCode;
  std::string userCode;
  // The approval page; the complete address adds the user code.
  std::string verificationUri;
  double expiresIn = 0;  // seconds
  double interval = 0;   // seconds
};
Response deviceCodeReply(const DeviceCodeGrant& grant);

// Why a device's token request gets no token (yet), as the OAuth error codes say it.
enum class DeviceWait { pending, slowDown, denied, expired };
Response deviceTokenRefusal(DeviceWait wait);
// The access token of an approved device, valid `expiresIn` seconds.
Response accessTokenReply(const std::string& token, double expiresIn);

// --- session, machine, Git
// The session lookup: the session's user and expiry, and the user's record.
Response sessionReply(const std::string& userId, records::Instant expiresAt, const Json& user);
// A machine's registration: its record, with the ids of `projects` (Project records), and its
// agent token.
Response registrationReply(const AgentEntry& agent, const Json& projects, const std::string& token);
// A heartbeat's answer: the machine's id and its projects (Project records).
Response heartbeatReply(const std::string& agentId, Json projects);
// A Git token for the repositories under `baseUrl`, read-only, valid until `expiresAt`.
Response gitTokenReply(const std::string& token, const std::string& baseUrl, records::Instant expiresAt);

namespace detail {
[[noreturn]] void refuseRecord(const std::exception& error);
}

template <class Record>
Record requestRecord(const Request& request) {
  const Json body = requestBody(request);
  try {
    return Record::validate(body);
  } catch (const std::exception& error) {
    detail::refuseRecord(error);
  }
}

}  // namespace cairnfield::devservice::api
