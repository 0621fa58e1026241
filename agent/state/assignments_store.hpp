#pragma once
// The projects assigned to this machine, kept in assignments.json so that a restarted
// daemon can reconcile before its first heartbeat.

#include "agent/records/heartbeat_records.hpp"
#include "agent/state/json_store.hpp"
#include "agent/state/state_paths.hpp"

namespace cairnfield {

class AssignmentsStore {
 public:
  // The store over assignments.json in the state directory; it starts empty.
  AssignmentsStore(const StatePaths& paths, log::Logger mainLogger);

  // A copy of the assignments in memory.
  records::AssignmentsRecord current() const { return store_.current(); }

  // Loads assignments.json; a missing or damaged file gives the empty list.
  records::AssignmentsRecord hydrate() { return store_.hydrate(); }

  // Stores the reply's projects (its agent id is dropped); writes the file only when they differ
  // from the ones in memory. Raises StoreOutOfSpace, the stored projects unchanged, when the disk
  // has no room for the file.
  records::AssignmentsRecord updateAll(const records::HeartbeatReply& reply);

 private:
  JsonStore<records::AssignmentsRecord> store_;
};

}  // namespace cairnfield
