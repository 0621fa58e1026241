/*
 * Keeps a running daemon's status in memory and publishes it as a JSON file that another process
 * can read back. Each event method changes the one shared record and hands over to publish, which
 * writes the whole record again rather than a part of it. Until started has run, changes stay in
 * memory, and started then replaces the record with a fresh one. Reading goes the other way: the
 * text is parsed and validated member by member, and the first fault throws, which the reader
 * turns into "no status".
 */
#include "agent/state/daemon_status.hpp"

#include "agent/base/files.hpp"

#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace cairnfield {
namespace {

// An absent value is written as null rather than left out, because validate insists that
// lastHeartbeatAt is present and accepts null for it.
Json instantJson(const std::optional<records::Instant>& instant) {
  return instant ? Json(records::formatInstant(*instant)) : Json(nullptr);
}

Json textJson(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Callers pass the full path of the member, so a bad entry can be found from the message alone, as
// in "daemon status: actions.p1.kind is missing".
[[noreturn]] void fail(const std::string& member, const std::string& what) {
  throw std::runtime_error("daemon status: " + member + " " + what);
}

// `where` is a prefix put straight before the name, so it is empty at the top level and otherwise
// ends in a dot. A member that is present but null is returned like any other; the caller decides
// whether null will do. The result refers into `object` and lives only as long as it does.
const Json& member(const Json& object, const std::string& name, const std::string& where) {
  const auto found = object.find(name);
  if (found == object.end()) fail(where + name, "is missing");
  return *found;
}

// A value of the wrong type and a text that does not parse give the same message, since the remedy
// is the same for both.
records::Instant instantOf(const Json& value, const std::string& where) {
  if (!value.is_string()) fail(where, "must be a date-time text");
  const auto instant = records::parseInstant(value.get<std::string>());
  if (!instant) fail(where, "must be a date-time text");
  return *instant;
}

std::string textOf(const Json& value, const std::string& where) {
  if (!value.is_string()) fail(where, "must be a text");
  return value.get<std::string>();
}

// A text member that may be null or, in the file of a daemon of an earlier version, missing.
std::optional<std::string> optionalTextOf(const Json& object, const std::string& name, const std::string& where) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return std::nullopt;
  return textOf(*found, where + name);
}

// The parser stores -1 as a signed number and 650 as an unsigned one, while a Json built in code
// may hold 650 as signed. Both forms of 650 pass, -1 is refused before it could wrap to a huge
// unsigned value, and 650.0 is refused as a fraction type.
std::uint64_t mebibytesOf(const Json& value, const std::string& where) {
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    fail(where, "must be a whole number of MiB");
  }
  return value.get<std::uint64_t>();
}

// Hands back the same reference, so a check can wrap a lookup inside a loop header. Without it an
// array would be walked too, with its indices taken for project ids.
const Json& objectOf(const Json& value, const std::string& where) {
  if (!value.is_object()) fail(where, "must be an object");
  return value;
}

// The first line of `text`.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

// The three maps are built first, as empty objects rather than null, so that a status without
// entries still has the object members validate asks for.
Json DaemonStatusRecord::toJson() const {
  Json actionsJson = Json::object();
  for (const auto& [projectId, action] : actions) {
    actionsJson[projectId] = {{"kind", action.kind},
                              {"commitSha", textJson(action.commitSha)},
                              {"startedAt", records::formatInstant(action.startedAt)},
                              {"releaseId", textJson(action.releaseId)}};
  }
  Json failuresJson = Json::object();
  for (const auto& [projectId, failure] : failures) {
    failuresJson[projectId] = {{"commitSha", failure.commitSha},
                               {"failedAt", records::formatInstant(failure.failedAt)},
                               {"retryAfter", records::formatInstant(failure.retryAfter)},
                               {"error", failure.error},
                               {"releaseId", textJson(failure.releaseId)}};
  }
  Json postponementsJson = Json::object();
  for (const auto& [projectId, postponement] : postponements) {
    postponementsJson[projectId] = {{"commitSha", postponement.commitSha},
                                    {"freeMiB", postponement.freeMiB},
                                    {"neededMiB", postponement.neededMiB},
                                    {"directory", postponement.directory},
                                    {"since", records::formatInstant(postponement.since)}};
  }
  // Confinement that is not known becomes null, which validate reads the same way as a missing
  // member. The test compares the dumped text, so the order of these members matters.
  return {
      {"pid", pid},
      {"startedAt", records::formatInstant(startedAt)},
      {"confinement", confinement ? Json{{"confined", confinement->confined}, {"description", confinement->description}}
                                  : Json(nullptr)},
      {"lastHeartbeatAt", instantJson(lastHeartbeatAt)},
      {"actions", std::move(actionsJson)},
      {"failures", std::move(failuresJson)},
      {"postponements", std::move(postponementsJson)}};
}

// Fills a local record and returns it only when every check has passed, so a caller gets a whole
// record or an exception. Members this code does not know are ignored.
DaemonStatusRecord DaemonStatusRecord::validate(const Json& json) {
  objectOf(json, "the file");
  DaemonStatusRecord record;
  const Json& pid = member(json, "pid", "");
  // The type is tested before the value is fetched. A pid of 0 is refused because it is the
  // record's default and names no process.
  if (!pid.is_number_integer() || pid.get<long>() <= 0) fail("pid", "must be a positive whole number");
  record.pid = pid.get<long>();
  record.startedAt = instantOf(member(json, "startedAt", ""), "startedAt");
  // Missing in the file of a daemon of an earlier version.
  if (const auto found = json.find("confinement"); found != json.end() && !found->is_null()) {
    objectOf(*found, "confinement");
    const Json& confined = member(*found, "confined", "confinement.");
    if (!confined.is_boolean()) fail("confinement.confined", "must be true or false");
    record.confinement = DaemonConfinement{
        confined.get<bool>(), textOf(member(*found, "description", "confinement."), "confinement.description")};
  }
  // No heartbeat yet is written as null, so null is accepted here, but a file without the member
  // is refused.
  if (const Json& beat = member(json, "lastHeartbeatAt", ""); !beat.is_null()) {
    record.lastHeartbeatAt = instantOf(beat, "lastHeartbeatAt");
  }
  // The loop walks the caller's `json` through references, so nothing it iterates over is a
  // temporary that would end early.
  for (const auto& [projectId, value] : objectOf(member(json, "actions", ""), "actions").items()) {
    // For project p1 this is "actions.p1.", which makes the fault of a missing kind read
    // "actions.p1.kind is missing".
    const std::string where = "actions." + projectId + ".";
    objectOf(value, where);
    DaemonAction action;
    action.kind = textOf(member(value, "kind", where), where + "kind");
    // Unlike releaseId below, commitSha has to be there even when it is null, as it is for a
    // teardown.
    if (const Json& commit = member(value, "commitSha", where); !commit.is_null()) {
      action.commitSha = textOf(commit, where + "commitSha");
    }
    action.startedAt = instantOf(member(value, "startedAt", where), where + "startedAt");
    action.releaseId = optionalTextOf(value, "releaseId", where);
    record.actions.emplace(projectId, std::move(action));
  }
  for (const auto& [projectId, value] : objectOf(member(json, "failures", ""), "failures").items()) {
    const std::string where = "failures." + projectId + ".";
    objectOf(value, where);
    DaemonFailure failure;
    failure.commitSha = textOf(member(value, "commitSha", where), where + "commitSha");
    failure.failedAt = instantOf(member(value, "failedAt", where), where + "failedAt");
    failure.retryAfter = instantOf(member(value, "retryAfter", where), where + "retryAfter");
    failure.error = textOf(member(value, "error", where), where + "error");
    failure.releaseId = optionalTextOf(value, "releaseId", where);
    record.failures.emplace(projectId, std::move(failure));
  }
  // Missing in the file of a daemon of an earlier version.
  if (const auto found = json.find("postponements"); found != json.end() && !found->is_null()) {
    for (const auto& [projectId, value] : objectOf(*found, "postponements").items()) {
      const std::string where = "postponements." + projectId + ".";
      objectOf(value, where);
      DaemonPostponement postponement;
      postponement.commitSha = textOf(member(value, "commitSha", where), where + "commitSha");
      postponement.freeMiB = mebibytesOf(member(value, "freeMiB", where), where + "freeMiB");
      postponement.neededMiB = mebibytesOf(member(value, "neededMiB", where), where + "neededMiB");
      postponement.directory = textOf(member(value, "directory", where), where + "directory");
      postponement.since = instantOf(member(value, "since", where), where + "since");
      record.postponements.emplace(projectId, std::move(postponement));
    }
  }
  return record;
}

// The reserve is built from the member paths_, because the parameter has been moved from by then.
// This relies on paths_ being declared before reserve_ in the class.
DaemonStatus::DaemonStatus(StatePaths paths, log::Logger logger, Clock clock)
    : paths_(std::move(paths)), logger_(std::move(logger)), clock_(std::move(clock)), reserve_(paths_) {}

// The system clock may tick finer than the file's text, which holds milliseconds. Dropping the
// rest here keeps a record equal to what is read back from its file.
records::Instant DaemonStatus::systemNow() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

// The record is replaced before anything is set, so actions noted earlier are gone. publishing_
// has to be true before the call to publish, which would otherwise return without writing.
void DaemonStatus::started(std::optional<DaemonConfinement> confinement) {
  record_ = DaemonStatusRecord{};
  record_.pid = static_cast<long>(::getpid());
  record_.startedAt = clock_();
  record_.confinement = std::move(confinement);
  publishing_ = true;
  publish();
}

void DaemonStatus::heartbeatSucceeded() {
  record_.lastHeartbeatAt = clock_();
  publish();
}

// A project has one action at most: a second start replaces the first, with a new start time.
void DaemonStatus::actionStarted(const std::string& projectId, std::string kind, std::optional<std::string> commitSha,
                                 std::optional<std::string> releaseId) {
  record_.actions.insert_or_assign(projectId,
                                   DaemonAction{std::move(kind), std::move(commitSha), clock_(), std::move(releaseId)});
  publish();
}

// Ending an action that was never noted erases nothing and so causes no write.
void DaemonStatus::actionEnded(const std::string& projectId) {
  if (record_.actions.erase(projectId) > 0) publish();
}

// Only the latest failure of a project is kept. An error of "port in use\n[cause]: listen" is
// stored as "port in use", and one without a line break is stored whole.
void DaemonStatus::deployFailed(const std::string& projectId, std::string commitSha, std::string releaseId,
                                records::Instant failedAt, records::Instant retryAfter, const std::string& error) {
  record_.failures.insert_or_assign(
      projectId, DaemonFailure{std::move(commitSha), failedAt, retryAfter, firstLine(error), std::move(releaseId)});
  publish();
}

void DaemonStatus::failureCleared(const std::string& projectId) {
  if (record_.failures.erase(projectId) > 0) publish();
}

// May be called again on each attempt. With c1 at 700 MiB free at 10:00 and c2 at 650 at 10:01,
// the entry becomes c2 with 650 but keeps 10:00.
void DaemonStatus::deployPostponed(const std::string& projectId, std::string commitSha, std::uint64_t freeMiB,
                                   std::uint64_t neededMiB, std::string directory) {
  const auto earlier = record_.postponements.find(projectId);
  const records::Instant since = earlier != record_.postponements.end() ? earlier->second.since : clock_();
  DaemonPostponement postponement{std::move(commitSha), freeMiB, neededMiB, std::move(directory), since};
  // `since` was copied from the earlier entry, so an attempt with the same commit and the same
  // figures compares equal and writes nothing. A fresh clock reading would make every attempt
  // differ.
  if (earlier != record_.postponements.end() && earlier->second == postponement) return;
  record_.postponements.insert_or_assign(projectId, std::move(postponement));
  publish();
}

void DaemonStatus::postponementCleared(const std::string& projectId) {
  if (record_.postponements.erase(projectId) > 0) publish();
}

// Missing, cut short and invalid files all end in an exception, and all give the same empty
// result, so a caller cannot tell them apart.
std::optional<DaemonStatusRecord> DaemonStatus::read(const StatePaths& paths) {
  try {
    return DaemonStatusRecord::validate(parseJsonOrThrow(files::readText(paths.daemonStatusFile())));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void DaemonStatus::publish() {
  if (!publishing_) return;
  try {
    // Inside the try, so that a failure to prepare the file is logged like a failed write and does
    // not reach the event method's caller.
    files::ensureFile(paths_.daemonStatusFile());
    writeStateFile(paths_.daemonStatusFile(), toFileText(record_.toJson()), &reserve_, logger_);
    // A success arms the warning again: two failures, a success and another failure give two
    // warnings, not three.
    failureLogged_ = false;
  } catch (const std::exception& error) {
    // What `status` shows goes stale; the daemon's own work does not depend on it.
    if (!failureLogged_)
      logger_.warn("could not publish the daemon's status at " + paths_.daemonStatusFile().string(), error);
    failureLogged_ = true;
  }
}

}  // namespace cairnfield
