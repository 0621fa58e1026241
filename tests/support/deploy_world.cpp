/*
 * Runs real deploys inside one process: a local code host and release mirror feed the agent's
 * services, and the tests drive both through one event loop. A project begins in
 * `addServerProject`, gets its content from one of the commit methods, and is then checked through
 * Caddy. The set of project ids ties the parts together, as both the process scan given to the
 * services and the final cleanup use it to tell this world's processes from others.
 */
#include "tests/support/deploy_world.hpp"

#include "agent/base/files.hpp"
#include "agent/base/json.hpp"
#include "agent/host/processes/log_pipe.hpp"
#include "agent/log/logger.hpp"
#include "agent/state/build_settings.hpp"
#include "agent/state/credentials.hpp"
#include "tests/support/debian_caddyfile.hpp"
#include "tests/support/random_id.hpp"
#include "tests/support/sample_apps.hpp"
#include "tests/support/through_caddy.hpp"

#include <signal.h>

#include <exception>

namespace cairnfield::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The settings of a development agent against the code host's service and the release mirror.
BuildSettings worldSettings(const FakeService& service, const ReleaseMirror& mirror,
                            std::optional<std::chrono::milliseconds> drainLimit) {
  // The host and the mirror must already be constructed, because their base URLs are copied in
  // here.
  BuildSettings settings;
  settings.authBaseUrl = service.baseUrl();
  settings.miseVersion = ReleaseFiles::miseVersion();
  settings.miseReleaseBase = mirror.miseReleaseBase();
  settings.caddyVersion = ReleaseFiles::caddyVersion();
  settings.caddyReleaseBase = mirror.caddyReleaseBase();
  settings.devHttp = "true";
  // A small disk floor: deploys on a small disk never wait for space by accident.
  settings.minFreeDiskMb = 1;
  // Without a value the setting stays empty.
  settings.drainLimit = drainLimit;
  return settings;
}

}  // namespace

// Members are initialised in the order of their declaration, so the host, the mirror, `ids_` and
// `fatalStatuses_` exist before `services`, whose callbacks capture `this` and use the last two.
// They also outlive it, as destruction runs the other way. Moving `services` above them would
// break both.
DeployWorld::DeployWorld(std::chrono::milliseconds settle, std::chrono::milliseconds startLimit,
                         std::optional<std::chrono::milliseconds> drainLimit)
    : host_(loop.get_executor(), dir / "remote"),
      mirror_(loop.get_executor()),
      services(loop.get_executor(), worldSettings(host_.service, mirror_, drainLimit), paths, logger,
               console.logger("cli"), [this](int status) { fatalStatuses_.push_back(status); },
               {.settleTime = settle,
                .startLimit = startLimit,
                .scan = [this] { return scanOurs(); },
                .logWriter = CAIRNFIELD_AGENT_PATH}) {
  saveAgentIdentity(paths, {host_.service.agentId(), "machine", host_.service.issueAgentToken()});
  // This must be in place before the first deploy starts Caddy, since the mirror's Caddy does not
  // know one option of the usual file.
  writeDebianCaddyfile(web.caddyfilePath().parent_path());
}

DeployWorld::~DeployWorld() {
  // The members are still alive in the destructor's body, so `ids_` can be read here.
  for (const auto& row : processes::scanProcDirectory()) {
    for (const auto& id : row.projectIds) {
      if (ids_.contains(id)) ::kill(row.pid, SIGKILL);
    }
  }
  // Log writers are looked up separately, by project id, after the applications have been
  // signalled.
  for (const auto& id : ids_) {
    for (const int pid : processes::scanLogWriters(id)) ::kill(pid, SIGKILL);
  }
}

records::Project DeployWorld::addServerProject(const std::string& name) {
  records::Project project = host_.addProject("acme", name);
  project.id = randomProjectId();
  // An id missing from this set would make `scanOurs` hide the project's processes and the
  // destructor's loops pass them over.
  ids_.insert(project.id);
  assigned_.push_back(project);
  // The list is built from all projects so far: the second call sends two entries.
  Json list = Json::array();
  for (const auto& each : assigned_) list.push_back(each.toJson());
  host_.service.setProjects(list);
  // Set after the list is sent, so the service's entry keeps the configuration from `addProject`
  // and only the returned project has the sample one. The name `shop` gives the domain
  // `shop.example.com`.
  project.config = sampleServerConfig(project.config, name + ".example.com", freePort());
  return project;
}

std::string DeployWorld::commit(const records::Project& project, const std::string& message, const fs::path& gate) {
  return host_.repos.commit(project.owner + "/" + project.repoName + ".git", "main", sampleAppFiles(message, gate),
                            message);
}

std::string DeployWorld::commitServer(const records::Project& project, const std::string& message,
                                      const std::string& server) {
  std::map<std::string, std::string> files = sampleAppFiles(message);
  // Replaces the sample's file of that name; the others stay, and no gate holds the build back.
  files["server.js"] = server;
  return host_.repos.commit(project.owner + "/" + project.repoName + ".git", "main", files, message);
}

std::string DeployWorld::commitFailingBuild(const records::Project& project) {
  return host_.repos.commit(project.owner + "/" + project.repoName + ".git", "main", failingBuildFiles(), "broken");
}

records::ProjectConfig DeployWorld::staticConfig(records::ProjectConfig config) {
  return sampleStaticConfig(std::move(config));
}

std::string DeployWorld::failureOf(asio::awaitable<void> task) {
  try {
    run(std::move(task));
  } catch (const std::exception& error) {
    return log::errorText(error);
  }
  return "";
}

std::pair<int, std::string> DeployWorld::get(const std::string& host, const std::string& target) {
  return run(getThroughCaddy(host, target), std::chrono::seconds(10));
}

bool DeployWorld::answers(const std::string& host, const std::string& body, const std::string& target) {
  return answersThroughCaddy(loop, host, body, target);
}

bool DeployWorld::serves(const std::string& host, const std::string& body, const std::string& target,
                         std::chrono::milliseconds limit) {
  // The limit comes before the target here, the reverse of this method's own order.
  return servesThroughCaddy(loop, host, body, limit, target);
}

asio::awaitable<std::vector<processes::TaggedProcess>> DeployWorld::scanOurs() {
  auto rows = processes::scanProcDirectory();
  // One matching id is enough to keep a row: with ids `a` and `b`, it stays if the world owns only
  // `b`. A row without ids is dropped. The set is read on each call, so projects added later count
  // too.
  std::erase_if(rows, [&](const processes::TaggedProcess& row) {
    for (const auto& id : row.projectIds) {
      if (ids_.contains(id)) return false;
    }
    return true;
  });
  co_return rows;
}

}  // namespace cairnfield::testing
