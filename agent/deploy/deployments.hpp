#pragma once
// The deployment records: for every project that the agent has put live, the commit,
// configuration, release directory and application process, kept in deployments.json. At daemon
// start `reclaim` settles them against the machine: live applications are taken over, records
// whose release has vanished are dropped, and tagged processes that no record accounts for are
// stopped.

#include "agent/host/processes/process_scan.hpp"
#include "agent/log/logger.hpp"
#include "agent/records/deployment_record.hpp"
#include "agent/state/json_store.hpp"
#include "agent/state/state_paths.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cairnfield::deploy {

// One scan of the machine's tagged processes.
using TaggedScan = std::function<boost::asio::awaitable<std::vector<processes::TaggedProcess>>()>;

class Deployments {
 public:
  // The store over deployments.json in the state directory of `paths`; it starts empty and
  // reads nothing until `reclaim`. Messages and write failures go to `mainLogger`. `scan` finds
  // the tagged processes for the orphan stop of `reclaim`: the whole machine when not given.
  Deployments(const StatePaths& paths, log::Logger mainLogger, TaggedScan scan = {});

  // A copy of every record by project id, in file order; later writes leave the copy alone.
  records::DeploymentMap all() const;

  // A copy of the project's record, or nothing.
  std::optional<records::DeploymentRecord> get(std::string_view projectId) const;

  // Adds or replaces the project's record (a replaced record keeps its place, a new one goes
  // last) in the latest map and writes it; an unchanged map is not written. Raises StoreOutOfSpace,
  // the records unchanged, when the disk has no room for the file.
  void set(const std::string& projectId, records::DeploymentRecord record);

  // Drops the project's record from the latest map and writes it; raises as `set` does.
  void remove(std::string_view projectId);

  // Reads deployments.json (a missing or invalid file gives no records) and settles each record,
  // in file order: a record whose release directory is gone is dropped, its process stopped if
  // it still runs; a live process is reclaimed; a dead one is recorded as null. A record's
  // draining tree stays for the deployer to end (Deployer::resumeDrains). Then stops the tagged
  // process trees of every project without a record. Runs once, at daemon start. A record that
  // cannot be settled on disk for lack of space is logged and stays as the file has it.
  boost::asio::awaitable<void> reclaim();

  // The file the records are kept in.
  const std::filesystem::path& path() const { return store_.path(); }

 private:
  StatePaths paths_;
  log::Logger logger_;
  TaggedScan scan_;
  JsonStore<records::DeploymentsFile> store_;
};

}  // namespace cairnfield::deploy
