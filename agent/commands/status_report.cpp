/*
 * Builds the status report from three sources: JSON records in the state directory, the holder of
 * the daemon lock, and a single scan of /proc. A record file that fails to read or validate adds a
 * sentence to the shared problems list and then counts as absent, so the rest is still shown. The
 * scan looks for the pids named by the deployment records, so it has to follow their reading and
 * precede the description of the projects. Each project's state is then worked out from its
 * record, the scan and the running daemon's status, assigned projects first and leftover records
 * after them.
 */
#include "agent/commands/status_report.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <unordered_map>

#include "agent/base/json.hpp"
#include "agent/base/text.hpp"
#include "agent/base/unique_fd.hpp"
#include "agent/commands/logs.hpp"
#include "agent/host/caddy/web_front.hpp"
#include "agent/host/processes/proc_file.hpp"
#include "agent/host/processes/start_time.hpp"
#include "agent/records/agent_records.hpp"
#include "agent/records/credentials_records.hpp"
#include "agent/records/deployment_record.hpp"
#include "agent/records/heartbeat_records.hpp"
#include "agent/records/validation.hpp"
#include "agent/state/daemon_lock.hpp"

namespace cairnfield::cli {
namespace {

namespace fs = std::filesystem;

// The whole file, nothing when it does not exist; other failures throw.
std::optional<std::string> readIfPresent(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist there
    // either and counts as missing, not as a failure.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw std::runtime_error(std::strerror(errno));
  }
  std::string content;
  char buffer[16384];
  while (true) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count == 0) return content;
    if (count < 0) {
      // A signal interrupted the read before it delivered a byte; what was gathered so far stays
      // and the read is tried again.
      if (errno == EINTR) continue;
      throw std::runtime_error(std::strerror(errno));
    }
    content.append(buffer, static_cast<std::size_t>(count));
  }
}

// Reads and validates one state file; a missing file gives nothing, and so does one that cannot
// be read, with a problem that names it. Parse errors are not quoted: they echo the file's text,
// and agent.json holds the agent token.
template <class Record, class Validate>
std::optional<Record> readRecord(const fs::path& path, Validate validate, std::vector<std::string>& problems) {
  const std::string name = path.filename().string();
  std::optional<std::string> text;
  try {
    text = readIfPresent(path);
  } catch (const std::exception& error) {
    problems.push_back(name + " cannot be read: " + error.what());
    return std::nullopt;
  }
  // Absence is no problem at this level. The caller decides whether it matters, as it does for
  // agent.json.
  if (!text) return std::nullopt;
  Json json;
  try {
    json = parseJsonOrThrow(*text);
  } catch (const std::exception&) {
    problems.push_back(name + " is not valid JSON (it may be half-written)");
    return std::nullopt;
  }
  try {
    return validate(json);
  } catch (const records::ValidationError& error) {
    problems.push_back(name + " is not in the form this version writes: " + error.what());
  } catch (const std::exception& error) {
    problems.push_back(name + " is not in the form this version writes: " + error.what());
  }
  return std::nullopt;
}

// What one pass over /proc found: the start times of the wanted processes and the web server.
struct ProcessSnapshot {
  // Start times in epoch milliseconds by pid, for wanted pids only. A pid that is absent here has
  // ended or could not be read.
  std::unordered_map<int, double> startTimes;
  std::optional<int> caddyPid;
};

long ticksPerSecond() {
  // sysconf gives -1 when it fails; the fallback keeps the rate positive.
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks > 0 ? ticks : 100;
}

double nowMilliseconds() {
  using namespace std::chrono;
  return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Uptime, tick rate and clock are read once before the walk, so the start times found in it share
// one base.
ProcessSnapshot snapshotProcesses(const fs::path& caddyExecutable, const std::set<int>& wanted) {
  ProcessSnapshot snapshot;
  DIR* proc = ::opendir("/proc");
  // Without /proc the snapshot stays empty: recorded servers then count as stopped and the web
  // server as not running, with no problem added.
  if (proc == nullptr) return snapshot;
  const std::optional<std::string> uptime = processes::readProcFile("/proc/uptime");
  const long ticks = ticksPerSecond();
  const double now = nowMilliseconds();
  while (const dirent* entry = ::readdir(proc)) {
    const auto pid = parseNumber<int>(entry->d_name);
    // Processes are the entries with a numeric name; others, such as "meminfo", are passed over.
    if (!pid || *pid <= 0) continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    if (wanted.contains(*pid) && uptime) {
      // A process can end between the listing and this read. It is then left out, like one that
      // was never listed.
      if (const auto stat = processes::readProcFile(base + "/stat")) {
        if (const auto start = processes::startTimeFromProcStat(*stat, *uptime, ticks, now)) {
          snapshot.startTimes.emplace(*pid, *start);
        }
      }
    }
    // Command lines are read only until the first match, so one pid is reported even if several
    // processes would match.
    if (!snapshot.caddyPid) {
      const auto commandLine = processes::readProcFile(base + "/cmdline");
      if (commandLine && runsCaddy(*commandLine, caddyExecutable)) snapshot.caddyPid = *pid;
    }
  }
  ::closedir(proc);
  return snapshot;
}

std::optional<records::Instant> instantOf(double epochMilliseconds) {
  return records::instantFromEpochMilliseconds(epochMilliseconds);
}

// The first line of the project's site file; nothing when it has none.
std::vector<std::string> siteUrls(const fs::path& siteFile, std::vector<std::string>& problems) {
  std::optional<std::string> text;
  try {
    text = readIfPresent(siteFile);
  } catch (const std::exception& error) {
    problems.push_back("caddy/sites/" + siteFile.filename().string() + " cannot be read: " + error.what());
    return {};
  }
  if (!text) return {};
  // In a file without a newline, find gives npos and substr takes the whole text as the first
  // line.
  return urlsFromSiteLine(std::string_view(*text).substr(0, text->find('\n')));
}

}  // namespace

std::vector<std::string> urlsFromSiteLine(std::string_view line) {
  line = trimmed(line);
  // The brace goes first, so that it does not stick to the last address. A line of "{" alone
  // becomes empty and gives no URLs.
  if (!line.empty() && line.back() == '{') line = trimmed(line.substr(0, line.size() - 1));
  std::vector<std::string> urls;
  constexpr std::string_view kDevScheme = "http://";
  constexpr std::string_view kDevSuffix = ".localhost";
  while (!line.empty()) {
    // After the last comma `comma` is npos: substr then takes all that remains as the address, and
    // `line` is emptied, which ends the loop.
    const std::size_t comma = line.find(',');
    const std::string_view address = trimmed(line.substr(0, comma));
    line = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
    if (address.empty()) continue;
    if (address.starts_with(kDevScheme) && address.ends_with(kDevSuffix)) {
      urls.push_back(std::string(address) + ":" + std::to_string(caddy::kDevHttpPort));
    } else if (address.find("://") == std::string_view::npos) {
      urls.push_back("https://" + std::string(address));
    } else {
      urls.emplace_back(address);
    }
  }
  return urls;
}

bool runsCaddy(std::string_view commandLine, const fs::path& executable) {
  // The program's path ends at the first NUL and must equal `executable` in full. An empty command
  // line has no NUL and does not match.
  const std::size_t first = commandLine.find('\0');
  if (first == std::string_view::npos || commandLine.substr(0, first) != executable.native()) return false;
  const std::string_view rest = commandLine.substr(first + 1);
  return rest.substr(0, rest.find('\0')) == "run";
}

std::optional<StatusReport> readStatusReport(const StatePaths& paths) {
  std::error_code error;
  // The overload with an error code makes a failed lookup return false instead of throwing.
  if (!fs::is_directory(paths.stateDir(), error)) return std::nullopt;

  StatusReport report;
  report.stateDir = paths.stateDir();
  std::vector<std::string>& problems = report.problems;

  const auto identity =
      readRecord<records::AgentIdentity>(paths.agentFile(), &records::AgentIdentity::validate, problems);
  if (identity) {
    report.machine.name = identity->name;
    // A file that exists but could not be used has already been named by readRecord; checking for
    // existence avoids a second problem for it.
    report.machine.agentId = identity->id;
  } else if (!fs::exists(paths.agentFile(), error)) {
    problems.push_back("agent.json is missing: this machine is not registered; run `cairnfield setup`");
  }
  const auto assignments =
      readRecord<records::AssignmentsRecord>(paths.assignmentsFile(), &records::AssignmentsRecord::validate, problems);
  const auto deployments =
      readRecord<records::DeploymentsFile>(paths.deploymentsFile(), &records::DeploymentsFile::validate, problems);

  // The published status counts only while the daemon that wrote it holds the lock; a stale one
  // would tell of actions and back-offs that ended with that daemon.
  const auto holder = DaemonLock::holder(paths);
  report.machine.daemonRunning = holder.has_value();
  if (holder && holder->pid) report.machine.daemonPid = *holder->pid;
  std::optional<DaemonStatusRecord> daemon;
  if (holder) {
    daemon = readRecord<DaemonStatusRecord>(paths.daemonStatusFile(), &DaemonStatusRecord::validate, problems);
    // The status must come from the lock's present holder. When the lock names no pid, the empty
    // optional compares unequal as well and the status is dropped.
    if (daemon && daemon->pid != report.machine.daemonPid) daemon.reset();
  }
  if (daemon) {
    report.machine.daemonStartedAt = daemon->startedAt;
    report.machine.lastHeartbeatAt = daemon->lastHeartbeatAt;
    report.machine.confinement = daemon->confinement;
  }

  std::set<int> wanted;
  if (deployments) {
    for (const auto& [id, record] : deployments->records) {
      if (record.process) wanted.insert(record.process->pid);
    }
  }
  const fs::path caddyDir = paths.stateDir() / "caddy";
  const ProcessSnapshot processes = snapshotProcesses(caddyDir / "caddy", wanted);
  report.machine.caddyRunning = processes.caddyPid.has_value();
  report.machine.caddyPid = processes.caddyPid;

  // Fills in what the record, the scan and the daemon tell of a project. `record` may be null; the
  // id, and the type if an assignment gives one, must be set beforehand.
  auto describe = [&](ProjectStatus& project, const records::DeploymentRecord* record) {
    if (record) {
      project.commitSha = record->commitSha;
      if (!project.isStatic) project.isStatic = record->config.isStatic();
      if (record->process) {
        // A pid alone proves nothing, because the system reuses pids. The process counts as the
        // recorded one only if its start time matches too.
        const auto start = processes.startTimes.find(record->process->pid);
        if (start != processes.startTimes.end() &&
            processes::sameIncarnation(start->second, record->process->startedAt)) {
          project.pid = record->process->pid;
          project.processStartedAt = instantOf(start->second);
        }
      }
      project.urls = siteUrls(caddyDir / "sites" / (project.id + ".caddy"), problems);
    }
    if (daemon) {
      if (const auto action = daemon->actions.find(project.id); action != daemon->actions.end()) {
        project.action = action->second;
      }
      if (const auto failure = daemon->failures.find(project.id); failure != daemon->failures.end()) {
        project.failure = failure->second;
        // A deploy that failed before its build (its fetch, say) left no log of that release.
        if (project.failure->releaseId) {
          fs::path log = buildLogPath(paths, project.id, *project.failure->releaseId);
          // A check that fails counts as no log, so the path is set only when a regular file was
          // found there.
          std::error_code missing;
          project.failedBeforeBuild = !fs::is_regular_file(log, missing);
          if (!*project.failedBeforeBuild) project.failureBuildLog = std::move(log);
        }
      }
    }
    if (daemon) {
      if (const auto found = daemon->postponements.find(project.id); found != daemon->postponements.end()) {
        project.postponement = found->second;
      }
    }
    // The order of the branches is the precedence. A project with both a postponement and a
    // failure is shown as postponed, yet keeps the details of both.
    if (project.action) {
      project.state = ProjectState::deploying;
    } else if (project.postponement) {
      project.state = ProjectState::postponed;
    } else if (project.failure) {
      project.state = ProjectState::failed;
    } else if (!record) {
      project.state = ProjectState::notDeployed;
    } else if (record->config.isStatic() || project.pid) {
      // The record's own type decides here, not the assignment's: a deployed server without its
      // process is stopped even if the assignment now says static.
      project.state = ProjectState::live;
    } else {
      project.state = ProjectState::stopped;
    }
  };

  // The pointer leads into `deployments` and is valid as long as that object. Null stands for no
  // record as well as for an unreadable file.
  auto recordOf = [&](const std::string& id) -> const records::DeploymentRecord* {
    if (!deployments) return nullptr;
    const auto found = deployments->records.find(id);
    return found == deployments->records.end() ? nullptr : &found->second;
  };

  std::set<std::string> assigned;
  if (assignments) {
    for (const records::Project& assignment : assignments->projects) {
      ProjectStatus project;
      project.id = assignment.id;
      project.name = assignment.name;
      project.isStatic = assignment.config.isStatic();
      project.enabled = assignment.config.enabled;
      describe(project, recordOf(assignment.id));
      report.projects.push_back(std::move(project));
      assigned.insert(assignment.id);
    }
  }
  // Without a readable assignments file nothing is known to be unassigned: the records are shown
  // as projects of unknown name rather than as teardowns.
  const bool assignmentsKnown = assignments || !fs::exists(paths.assignmentsFile(), error);
  // A missing assignments file counts as known and empty, so each record awaits teardown. One that
  // exists but could not be read sends the records to `projects`.
  if (deployments) {
    for (const auto& [id, record] : deployments->records) {
      if (assigned.contains(id)) continue;
      ProjectStatus project;
      project.id = id;
      describe(project, &record);
      (assignmentsKnown ? report.awaitingTeardown : report.projects).push_back(std::move(project));
    }
  }
  return report;
}

}  // namespace cairnfield::cli
