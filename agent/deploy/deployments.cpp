/*
 * Keeps the deployment records in a JSON store and, at daemon start, brings them into line with
 * the machine. Reads take a copy of the store's current file; `set` and `remove` change such a
 * copy and hand the whole of it back to be written. `reclaim` loads the file, settles the records
 * one by one through those same two methods, and then uses the project ids that are left to decide
 * which tagged processes to stop.
 */
#include "agent/deploy/deployments.hpp"

#include "agent/base/files.hpp"
#include "agent/host/processes/kill_trees.hpp"
#include "agent/host/processes/start_time.hpp"
#include "agent/platform/platform.hpp"

#include <set>
#include <utility>
#include <vector>

namespace cairnfield::deploy {

Deployments::Deployments(const StatePaths& paths, log::Logger mainLogger, TaggedScan scan)
    : paths_(paths),
      logger_(mainLogger),
      scan_(std::move(scan)),
      store_(paths.deploymentsFile(), records::DeploymentsFile{}, mainLogger, SpaceReserve(paths)) {
  if (!scan_) {
    // The directory is held in the closure, which lives in `scan_`, so the scan does not reach
    // back into this object.
    scan_ = [projectsDir = paths_.projectsDir()] {
      return processes::scanTaggedProcesses(projectsDir, host::currentPlatform().os);
    };
  }
}

records::DeploymentMap Deployments::all() const { return store_.current().records; }

std::optional<records::DeploymentRecord> Deployments::get(std::string_view projectId) const {
  records::DeploymentsFile file = store_.current();
  const auto found = file.records.find(std::string(projectId));
  if (found == file.records.end()) return std::nullopt;
  // `file` is a local copy, so moving the record out of it leaves the store untouched.
  return std::move(found->second);
}

void Deployments::set(const std::string& projectId, records::DeploymentRecord record) {
  records::DeploymentsFile file = store_.current();
  // ordered_map keeps the place of a key that is assigned again and puts a new key last.
  file.records[projectId] = std::move(record);
  store_.write(file);
}

void Deployments::remove(std::string_view projectId) {
  records::DeploymentsFile file = store_.current();
  file.records.erase(std::string(projectId));
  store_.write(file);
}

namespace {

// Runs `write`; a file that finds no room is logged and left as it is, for the daemon to start on
// a full disk.
template <class Write>
void settleOnDisk(const log::Logger& logger, const std::string& projectId, Write write) {
  // Other exceptions pass through and end `reclaim`.
  try {
    write();
  } catch (const StoreOutOfSpace& error) {
    logger.warn("could not settle the deployment record of project " + projectId, error);
  }
}

}  // namespace

boost::asio::awaitable<void> Deployments::reclaim() {
  const records::DeploymentsFile loaded = store_.hydrate();
  // The loop walks its own copy, so `set` and `remove` can change the store without disturbing the
  // iteration.
  for (const auto& [projectId, record] : loaded.records) {
    if (!files::dirExists(record.releaseDir)) {
      if (record.process && processes::isAlive(*record.process)) {
        logger_.warn("♻️ release directory for project " + projectId + " is missing, but process " +
                     std::to_string(record.process->pid) + " is still running, stopping it");
        // Stop first, drop second: the record holds the process identity needed to stop it.
        co_await processes::stopProcess(*record.process);
      }
      logger_.warn("🧨 dropped stale deployment record for project " + projectId + ": " + record.releaseDir +
                   " is missing on disk");
      settleOnDisk(logger_, projectId, [this, id = projectId] { remove(id); });
      continue;
    }
    if (!record.process) continue;
    if (processes::isAlive(*record.process)) {
      logger_.info("♻️ reclaimed process " + std::to_string(record.process->pid) + " for project " + projectId);
    } else {
      // Only the process is cleared; the rest of the record is written back as loaded.
      records::DeploymentRecord settled = record;
      settled.process.reset();
      settleOnDisk(logger_, projectId, [this, id = projectId, &settled] { set(id, std::move(settled)); });
    }
  }

  std::set<std::string> tracked;
  // Read from the store again, not from `loaded`: if a and b were loaded and b was dropped above,
  // only a is tracked, and processes tagged b count as orphans. A record whose removal found no
  // room still counts as tracked.
  for (const auto& entry : store_.current().records) tracked.insert(entry.first);
  std::vector<processes::TaggedProcess> rows = co_await scan_();
  const std::size_t stopped =
      co_await processes::stopTaggedRoots(std::move(rows), processes::carriesUntrackedProject(std::move(tracked)));
  if (stopped > 0) {
    logger_.warn("🧟 stopped " + std::to_string(stopped) + " orphaned process(es) without deployment records");
  }
}

}  // namespace cairnfield::deploy
