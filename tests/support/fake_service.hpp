#pragma once
// A deployment service for tests on the loopback HTTP server: device sign-in with scripted
// outcomes, the session lookup, registration, heartbeats from a settable project list and Git
// tokens. It issues its own tokens, keeps them in memory for the tests to read, and refuses calls
// that carry any other. Its routes read requests and answer through the development service's
// API (devservice/service_api.hpp), so the agent meets the same checks and texts from both.

#include "tests/support/http_test_server.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/json.hpp"

namespace cairnfield::testing {

// One answer of the device token route, as the approving user's actions make it.
struct TokenOutcome {
  enum class Kind { pending, slowDown, approve, deny, expire, custom };
  Kind kind = Kind::pending;
  Reply reply{};  // sent as it is for Kind::custom

  // 400 {"error":"authorization_pending"}.
  static TokenOutcome pending() { return {Kind::pending}; }
  // 400 {"error":"slow_down"}.
  static TokenOutcome slowDown() { return {Kind::slowDown}; }
  // 200 with a fresh access token and `expires_in`.
  static TokenOutcome approve() { return {Kind::approve}; }
  // 400 {"error":"access_denied"}.
  static TokenOutcome deny() { return {Kind::deny}; }
  // 400 {"error":"expired_token"}.
  static TokenOutcome expire() { return {Kind::expire}; }
  // Any reply.
  static TokenOutcome custom(Reply reply) { return {Kind::custom, std::move(reply)}; }
};

// A call the service answered (or refused) and when it arrived.
struct ServiceCall {
  // "device code", "device token", "get session", "register", "heartbeat" or "git token".
  std::string operation;
  std::chrono::steady_clock::time_point at;
};

class FakeService {
 public:
  // Serves plain HTTP on 127.0.0.1 at a free port, on `executor`.
  explicit FakeService(const boost::asio::any_io_executor& executor);
  // The same over TLS with `identity` as the server's certificate and key.
  FakeService(const boost::asio::any_io_executor& executor, const CertifiedKey& identity);
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;
  ~FakeService();

  // The service's address, as the agent's AUTH_BASE_URL: "http://127.0.0.1:<port>".
  std::string baseUrl() const;
  // The server underneath, for its recorded requests and for extra or replaced routes.
  HttpTestServer& server();

  // --- device sign-in (POST /api/auth/device/code, POST /api/auth/device/token)
  // Every device code comes with the user code "WDJB-MJHT" and the verification URI
  // "http://127.0.0.1/device?user_code=WDJB-MJHT"; token requests must carry the client id, the
  // grant type and an issued device code, or get 400 with the OAuth error code.

  // The `expires_in` and `interval` (seconds) of later device codes; 900 and 0 at first.
  void setDeviceCodeTiming(double expiresIn, double interval);
  // Answers later device-code requests with `reply` instead of a device code; nothing restores
  // the ordinary answer.
  void setDeviceCodeReply(std::optional<Reply> reply);
  // The answers of the next token requests, in order, after those still queued. A request with
  // the queue empty is answered "authorization_pending", or approved once approve() was called.
  void scriptToken(std::vector<TokenOutcome> outcomes);
  // The user approves: token requests with an empty queue succeed from now on.
  void approve();
  // The `expires_in` (seconds) of later access tokens; 604800 at first.
  void setAccessTokenLifetime(double seconds);
  // The device codes and access tokens issued so far, oldest first.
  const std::vector<std::string>& deviceCodes() const;
  const std::vector<std::string>& accessTokens() const;

  // --- session (GET /api/auth/get-session; POST /api/cli/register needs one too)

  // A fresh access token the service knows, as if a sign-in had just completed.
  std::string issueSession();
  // The user of every session: an object with `email` and/or `name`, or nothing to answer the
  // lookup with null. {"id":"user-1","email":"ada@example.com","name":"Ada Lovelace"} at first.
  void setUser(std::optional<Json> user);

  // --- machine (POST /api/cli/register; heartbeat and Git token need its agent token)

  // A fresh agent token the service knows, as if a registration had just completed.
  std::string issueAgentToken();
  // The agent tokens issued so far, oldest first.
  const std::vector<std::string>& agentTokens() const;
  // The id of the registered machine (the same for every registration).
  const std::string& agentId() const;
  // The projects that heartbeats report (a JSON array of Project records); empty at first.
  void setProjects(Json projects);
  // The request bodies of the heartbeats answered so far.
  const std::vector<Json>& heartbeats() const;
  // The `baseUrl` of later Git tokens; "http://127.0.0.1:9/git" at first.
  void setGitBaseUrl(std::string baseUrl);
  // The Git tokens issued so far, oldest first.
  const std::vector<std::string>& gitTokens() const;
  // The validity of later Git tokens, from the moment they are issued (negative: already
  // expired); one hour at first.
  void setGitTokenLifetime(std::chrono::milliseconds lifetime);
  // True for a Git token that this service issued and that has not expired yet.
  bool acceptsGitToken(std::string_view token) const;

  // Answers later calls of `operation` (as ServiceCall names them) with `reply` instead of the
  // ordinary answer, still recording them, as a misbehaving service does; nothing restores the
  // ordinary answer.
  void misbehave(const std::string& operation, std::optional<Reply> reply);

  // Every call the service received, in order of arrival.
  const std::vector<ServiceCall>& calls() const;
  // How many calls of `operation` it received.
  std::size_t callCount(const std::string& operation) const;

 private:
  void addRoutes();

  std::shared_ptr<struct FakeServiceState> state_;
  std::unique_ptr<HttpTestServer> server_;
};

}  // namespace cairnfield::testing
