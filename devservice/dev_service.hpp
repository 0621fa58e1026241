#pragma once
// The local deployment service: device sign-in with an approval page, sessions, machine
// registration, heartbeats that assign the projects of a projects file, Git tokens, the
// projects' repositories over Git's smart HTTP to those tokens, the release mirror, and a status
// page. Every refusal of an API call is a JSON reply with an `error` member.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent/log/logger.hpp"
#include "devservice/http_server.hpp"
#include "devservice/projects_file.hpp"
#include "devservice/service_state.hpp"

namespace cairnfield::devservice {

struct DevServiceSettings {
  // The service's own state (machines, sessions, Git tokens).
  std::filesystem::path stateFile;
  // The projects it assigns (see projects_file.hpp).
  std::filesystem::path projectsFile;
  // The release mirror's directory (see release_files.hpp); empty serves no releases.
  std::filesystem::path releasesDir;
  // Where Git requests and replies are held while the backend runs.
  std::filesystem::path scratchDir;
  // The address clients reach the service at, without a trailing slash: the base of the
  // approval page's address and of the Git addresses it hands out.
  std::string publicUrl;
  // Every device sign-in is approved at once, for unattended runs.
  bool approveAll = false;
  // How often a device may poll for its token, and how long its code lives.
  std::chrono::seconds deviceInterval{5};
  std::chrono::seconds deviceCodeLifetime{600};
  std::chrono::seconds sessionLifetime{std::chrono::hours(24 * 30)};
  std::chrono::seconds gitTokenLifetime{std::chrono::hours(1)};
  // The user every sign-in is made for.
  std::string userId = "local-user";
  std::string userEmail = "developer@localhost";
  std::string userName = "Local developer";
};

class DevService {
 public:
  // Reads the state and the projects file; throws when the state file cannot be used.
  DevService(const boost::asio::any_io_executor& executor, DevServiceSettings settings, log::Logger logger);
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;
  // Writes what is not saved yet.
  ~DevService();

  // Answers one request.
  boost::asio::awaitable<Response> handle(Request request);
  // Writes the state now if anything is not saved yet.
  void flush();

 private:
  struct DeviceGrant {
    std::string userCode;
    std::string formToken;
    std::chrono::steady_clock::time_point expiresAt;
    std::optional<std::chrono::steady_clock::time_point> lastPoll;
    enum class Decision { pending, approved, denied } decision = Decision::pending;
  };

  Response deviceCode(const Request& request);
  Response deviceToken(const Request& request);
  Response getSession(const Request& request);
  Response registerAgent(const Request& request);
  Response heartbeat(const Request& request);
  Response gitToken(const Request& request);
  Response devicePage(const Request& request);
  Response deviceDecision(const Request& request);
  boost::asio::awaitable<Response> git(Request request);

  // The grant whose user code is `userCode`, when it is still waiting for a decision.
  DeviceGrant* pendingGrant(const std::string& userCode);
  // The session of the request's access token, the machine of its agent token; an unknown
  // token is refused (api::Refusal).
  SessionEntry callingSession(const Request& request) const;
  const AgentEntry& callingAgent(const Request& request) const;
  void dropExpiredGrants();
  // Saves within a second; heartbeats come in bursts.
  void scheduleSave();

  DevServiceSettings settings_;
  log::Logger logger_;
  ServiceState state_;
  ProjectsFile projects_;
  std::map<std::string, DeviceGrant, std::less<>> grants_;  // by device code digest
  boost::asio::steady_timer saveTimer_;
  bool saveScheduled_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace cairnfield::devservice
