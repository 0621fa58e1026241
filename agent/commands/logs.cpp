#include "agent/commands/logs.hpp"

#include "agent/base/pause_for.hpp"
#include "agent/base/text.hpp"
#include "agent/commands/command_line.hpp"
#include "agent/host/processes/log_writer.hpp"
#include "agent/state/assignments_store.hpp"
#include "agent/state/daemon_lock.hpp"
#include "agent/state/json_store.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace cairnfield::cli {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// What one read hands on at most before the loop gets its turn again.
constexpr std::size_t kChunk = 64 * 1024;

constexpr std::string_view kBuildLogPrefix = "build-";
constexpr std::string_view kLogSuffix = ".log";

fs::path logsDir(const StatePaths& paths, std::string_view projectId) {
  return paths.projectsDir() / projectId / "logs";
}

// How the user knows the project: its name, or its id when it has none, in quotes.
std::string displayName(const KnownProject& project) {
  return "\"" + (project.name.empty() ? project.id : project.name) + "\"";
}

std::string knownList(const std::vector<KnownProject>& known) {
  std::string list;
  for (const KnownProject& project : known) {
    if (!list.empty()) list += ", ";
    list += project.name.empty() ? project.id + " (no longer assigned)" : project.name;
  }
  return list;
}

std::string idList(const std::vector<KnownProject>& projects) {
  std::string list;
  for (const KnownProject& project : projects) {
    if (!list.empty()) list += ", ";
    list += project.id;
  }
  return list;
}

// Why `given` names no single project, or nothing when it names one.
std::optional<std::string> whyNoSingleProject(const std::vector<KnownProject>& known,
                                              const std::vector<KnownProject>& matches, std::string_view given) {
  if (matches.size() == 1) return std::nullopt;
  const std::string quoted = "\"" + std::string(given) + "\"";
  if (matches.size() > 1) return "several projects are named " + quoted + "; give one of their ids: " + idList(matches);
  if (known.empty()) return "no project " + quoted + " on this machine: none is assigned or deployed here yet";
  return "no project " + quoted + " on this machine. known projects: " + knownList(known);
}

constexpr std::size_t kShortCommitLength = 7;
constexpr std::size_t kConfigDigitsLength = 12;

bool isHex(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return hexValue(c) >= 0; });
}

// The commit that a release id begins with ("<commit>-<12 hexadecimal digits>"); nothing for a
// name of another form.
std::optional<std::string> commitOfRelease(std::string_view releaseId) {
  const std::size_t dash = releaseId.rfind('-');
  if (dash == std::string_view::npos || dash < kShortCommitLength) return std::nullopt;
  const std::string_view commit = releaseId.substr(0, dash);
  const std::string_view digits = releaseId.substr(dash + 1);
  if (!isHex(commit) || digits.size() != kConfigDigitsLength || !isHex(digits)) return std::nullopt;
  return std::string(commit);
}

// The recorded release's id: the last component of its directory.
std::optional<std::string> recordedRelease(const records::DeploymentRecord& record) {
  fs::path releaseDir = fs::path(record.releaseDir).lexically_normal();
  if (!releaseDir.has_filename()) releaseDir = releaseDir.parent_path();  // written with a trailing "/"
  std::string releaseId = releaseDir.filename().string();
  if (releaseId.empty()) return std::nullopt;
  return releaseId;
}

// The release id of the newest `build-<releaseId>.log` in `dir` by modification time.
std::optional<std::string> newestBuildRelease(const fs::path& dir) {
  std::optional<std::string> newest;
  fs::file_time_type newestTime;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kBuildLogPrefix) || !name.ends_with(kLogSuffix)) continue;
    if (name.size() == kBuildLogPrefix.size() + kLogSuffix.size()) continue;
    std::error_code ignored;
    if (!it->is_regular_file(ignored)) continue;
    const fs::file_time_type time = it->last_write_time(ignored);
    if (ignored) continue;
    if (!newest || time > newestTime) {
      newest = name.substr(kBuildLogPrefix.size(), name.size() - kBuildLogPrefix.size() - kLogSuffix.size());
      newestTime = time;
    }
  }
  return newest;
}

bool isRegularFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

std::string shortCommit(const std::string& sha) { return sha.substr(0, kShortCommitLength); }

// True when the build of `releaseId` (of `commit`, when known) is the one that the daemon's deploy
// of `publishedCommit` built: its release when the daemon named it, else its commit.
bool isPublishedBuild(const std::string& releaseId, const std::optional<std::string>& commit,
                      const std::optional<std::string>& publishedRelease, const std::string& publishedCommit) {
  if (publishedRelease) return *publishedRelease == releaseId;
  return commit && *commit == publishedCommit;
}

// The rotated files of the log `file`, held open, oldest first; none that `reader` holds. They are
// opened newest first, so that a rotation meanwhile moves files along the way they are opened: one
// seen twice is kept once, and none is passed over.
std::vector<UniqueFd> openRotatedFiles(const fs::path& file, const LogReader& reader) {
  std::vector<fs::path> rotated = processes::keptLogFiles(file);
  if (!rotated.empty() && rotated.back() == file) rotated.pop_back();
  std::vector<UniqueFd> held;
  std::vector<std::pair<dev_t, ino_t>> seen;
  for (auto path = rotated.rbegin(); path != rotated.rend(); ++path) {
    UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || reader.holds(status)) continue;
    const std::pair identity{status.st_dev, status.st_ino};
    if (std::find(seen.begin(), seen.end(), identity) != seen.end()) continue;
    seen.push_back(identity);
    held.push_back(std::move(fd));
  }
  std::reverse(held.begin(), held.end());
  return held;
}

// Hands `text` on; false once nobody reads it any more.
bool hand(const LogsRequest& request, std::string_view text) { return text.empty() || request.print(text); }

void fail(const LogsRequest& request, const std::string& message) {
  request.logger.error(message);
  request.exitStatus->set(1);
}

}  // namespace

std::vector<KnownProject> knownProjects(const records::AssignmentsRecord& assignments,
                                        const records::DeploymentsFile& deployments) {
  std::vector<KnownProject> known;
  for (const records::Project& project : assignments.projects) known.push_back({project.id, project.name});
  for (const auto& entry : deployments.records) {
    const std::string& id = entry.first;
    const bool assigned = std::any_of(known.begin(), known.end(), [&](const KnownProject& p) { return p.id == id; });
    if (!assigned) known.push_back({id, ""});
  }
  return known;
}

std::vector<KnownProject> matchProjects(const std::vector<KnownProject>& known, std::string_view given) {
  for (const KnownProject& project : known) {
    if (project.id == given) return {project};
  }
  std::vector<KnownProject> named;
  for (const KnownProject& project : known) {
    if (!project.name.empty() && project.name == given) named.push_back(project);
  }
  return named;
}

fs::path appLogPath(const StatePaths& paths, std::string_view projectId) {
  return logsDir(paths, projectId) / "app.log";
}

fs::path buildLogPath(const StatePaths& paths, std::string_view projectId, std::string_view releaseId) {
  return logsDir(paths, projectId) / (std::string(kBuildLogPrefix) + std::string(releaseId) + std::string(kLogSuffix));
}

std::optional<DaemonStatusRecord> runningDaemonStatus(const StatePaths& paths) {
  // A file whose daemon has ended tells of deploys and failures that ended with it.
  const auto holder = DaemonLock::holder(paths);
  if (!holder || !holder->pid) return std::nullopt;
  std::optional<DaemonStatusRecord> status = DaemonStatus::read(paths);
  if (status && status->pid != static_cast<long>(*holder->pid)) status.reset();
  return status;
}

BuildLogChoice chooseBuildLog(const StatePaths& paths, std::string_view projectId,
                              const std::optional<records::DeploymentRecord>& record, const DaemonView& daemon) {
  BuildLogChoice choice;
  const std::optional<DaemonAction> deploying =
      daemon.action && daemon.action->kind == "deploy" && daemon.action->commitSha ? daemon.action : std::nullopt;

  // The latest deploy's own log, when the daemon named its release; a deploy that has none has
  // not got to its build yet, or failed before it.
  std::optional<std::string> releaseId;
  if (deploying && deploying->releaseId) {
    if (isRegularFile(buildLogPath(paths, projectId, *deploying->releaseId))) {
      releaseId = deploying->releaseId;
    } else {
      choice.note = "a deploy of commit " + shortCommit(*deploying->commitSha) +
                    " is under way and has not started its build yet";
    }
  } else if (!deploying && daemon.failure && daemon.failure->releaseId) {
    if (isRegularFile(buildLogPath(paths, projectId, *daemon.failure->releaseId))) {
      releaseId = daemon.failure->releaseId;
    } else {
      choice.note = "the latest deploy, of commit " + shortCommit(daemon.failure->commitSha) +
                    ", failed before its build: " + daemon.failure->error;
    }
  }
  if (!releaseId) releaseId = newestBuildRelease(logsDir(paths, projectId));
  if (!releaseId) return choice;
  choice.path = buildLogPath(paths, projectId, *releaseId);

  const std::optional<std::string> recordedId = record ? recordedRelease(*record) : std::nullopt;
  const bool recorded = recordedId == releaseId;
  const std::optional<std::string> commit = recorded ? std::optional(record->commitSha) : commitOfRelease(*releaseId);
  std::string outcome;
  if (deploying && isPublishedBuild(*releaseId, commit, deploying->releaseId, *deploying->commitSha)) {
    outcome = "its deploy is under way";
  } else if (daemon.failure &&
             isPublishedBuild(*releaseId, commit, daemon.failure->releaseId, daemon.failure->commitSha)) {
    // A deploy may fail after its release went live, when the old releases are removed.
    outcome = std::string(recorded ? "went live, then its deploy failed: " : "failed: ") + daemon.failure->error;
  } else if (recorded) {
    outcome = "went live; it is the deployed release";
  } else {
    outcome =
        "did not go live: it failed or was interrupted; " +
        (record ? "the deployed commit is " + shortCommit(record->commitSha) : std::string("nothing is deployed"));
  }
  choice.headline = (commit ? "build log of commit " + shortCommit(*commit) + " (release " + *releaseId + ")"
                            : "build log of release " + *releaseId) +
                    ": " + outcome;
  return choice;
}

LogReader::LogReader(fs::path path) : path_(std::move(path)) {}

void LogReader::open() {
  if (!fd_) reopen();
}

bool LogReader::holds(const struct stat& status) const {
  return fd_ && status.st_dev == device_ && status.st_ino == inode_;
}

bool LogReader::reopen() {
  // A log writer rotates the file held away, one older each time: the next file to read is the one
  // after it among the kept files, and the file at the path when the held one is not among them.
  fs::path nextPath = path_;
  if (fd_) {
    const std::vector<fs::path> files = processes::keptLogFiles(path_);
    for (std::size_t index = 0; index + 1 < files.size(); ++index) {
      struct stat kept {};
      if (::stat(files[index].c_str(), &kept) == 0 && holds(kept)) {
        nextPath = files[index + 1];
        break;
      }
    }
  }
  UniqueFd fd(::open(nextPath.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat opened {};
  if (!fd || ::fstat(fd.get(), &opened) != 0 || holds(opened)) return false;
  fd_ = std::move(fd);
  device_ = opened.st_dev;
  inode_ = opened.st_ino;
  offset_ = 0;
  return true;
}

std::string LogReader::readHeld(std::size_t limit) {
  if (!fd_) return "";
  struct stat held {};
  if (::fstat(fd_.get(), &held) == 0 && held.st_size < offset_) offset_ = 0;
  std::string text(limit, '\0');
  ssize_t got;
  do {
    got = ::pread(fd_.get(), text.data(), text.size(), offset_);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return "";
  text.resize(static_cast<std::size_t>(got));
  offset_ += got;
  return text;
}

std::string LogReader::next(std::size_t limit) {
  std::string text = readHeld(limit);
  if (!text.empty()) return text;
  // Nothing more in the file held: the one at the path may be another by now. What the held one
  // took before it was replaced (written between the read above and the rotation) comes first.
  struct stat atPath {};
  if (!fd_ || ::stat(path_.c_str(), &atPath) != 0 || holds(atPath)) {
    if (!fd_) reopen();
    return readHeld(limit);
  }
  text = readHeld(limit);
  if (!text.empty()) return text;
  if (!reopen()) return "";
  return readHeld(limit);
}

asio::awaitable<void> showLogs(LogsRequest request, FollowControl follow) {
  const CommandArguments arguments = splitArguments(request.arguments);
  if (arguments.words.empty()) {
    fail(request, "which project? usage: cairnfield logs <project> [--build] [--follow]");
    co_return;
  }
  const std::string& given = arguments.words.front();
  const bool build = arguments.has("--build");
  const bool following = arguments.has("--follow");

  // Reading a store leaves its file as it is: a missing or damaged one reads as empty.
  AssignmentsStore assignments(request.paths, request.logger);
  JsonStore<records::DeploymentsFile> deployments(request.paths.deploymentsFile(), {}, request.logger);
  const records::DeploymentsFile recorded = deployments.hydrate();
  const std::vector<KnownProject> known = knownProjects(assignments.hydrate(), recorded);
  const std::vector<KnownProject> matches = matchProjects(known, given);
  if (const auto why = whyNoSingleProject(known, matches, given)) {
    fail(request, *why);
    co_return;
  }
  const KnownProject& project = matches.front();

  fs::path file;
  std::string preface;
  if (build) {
    std::optional<records::DeploymentRecord> record;
    if (const auto found = recorded.records.find(project.id); found != recorded.records.end()) record = found->second;
    DaemonView daemon;
    if (const auto status = runningDaemonStatus(request.paths)) {
      if (const auto action = status->actions.find(project.id); action != status->actions.end()) {
        daemon.action = action->second;
      }
      if (const auto failure = status->failures.find(project.id); failure != status->failures.end()) {
        daemon.failure = failure->second;
      }
    }
    BuildLogChoice choice = chooseBuildLog(request.paths, project.id, record, daemon);
    if (!choice.path) {
      fail(request, "project " + displayName(project) + " has no build log yet (" +
                        logsDir(request.paths, project.id).string() + ")" + (choice.note ? ": " + *choice.note : ""));
      co_return;
    }
    file = *choice.path;
    if (choice.note) preface += *choice.note + "\n";
    preface += choice.headline + "\n";
  } else {
    file = appLogPath(request.paths, project.id);
  }
  std::error_code error;
  if (!fs::is_regular_file(file, error)) {
    const std::string what = build ? "build log" : "application log";
    fail(request, "project " + displayName(project) + " has no " + what + " yet (" + file.string() + ")");
    co_return;
  }
  if (!hand(request, preface)) co_return;

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  LogReader reader(file);
  reader.open();
  // Without --follow the log is printed as far as it reached at the start, so that a log that
  // grows faster than it is read still ends.
  const auto size = fs::file_size(file, error);
  for (const UniqueFd& older : openRotatedFiles(file, reader)) {
    std::string text(kChunk, '\0');
    for (off_t offset = 0;;) {
      const ssize_t got = ::pread(older.get(), text.data(), text.size(), offset);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      if (!hand(request, std::string_view(text.data(), static_cast<std::size_t>(got)))) co_return;
      offset += got;
      co_await asio::post(executor, asio::use_awaitable);
    }
  }
  std::uintmax_t printed = 0;
  for (;;) {
    std::string text = reader.next(kChunk);
    if (text.empty()) break;
    if (!hand(request, text)) co_return;
    printed += text.size();
    if (!following && (error || printed >= size)) co_return;
    co_await asio::post(executor, asio::use_awaitable);
  }
  if (!following) co_return;

  while (!follow.stop.cancelled()) {
    co_await pauseFor(follow.interval, follow.stop);
    for (std::string text = reader.next(kChunk); !text.empty() && !follow.stop.cancelled();
         text = reader.next(kChunk)) {
      if (!hand(request, text)) co_return;
      co_await asio::post(executor, asio::use_awaitable);
    }
  }
}

}  // namespace cairnfield::cli
