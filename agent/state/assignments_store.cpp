/*
 * Keeps just the projects of a heartbeat reply and leaves loading, comparing and writing to the
 * JSON store it wraps.
 */
#include "agent/state/assignments_store.hpp"

namespace cairnfield {

AssignmentsStore::AssignmentsStore(const StatePaths& paths, log::Logger mainLogger)
    : store_(paths.assignmentsFile(), records::AssignmentsRecord{}, std::move(mainLogger), SpaceReserve(paths)) {}

records::AssignmentsRecord AssignmentsStore::updateAll(const records::HeartbeatReply& reply) {
  return store_.write(records::AssignmentsRecord{reply.projects});
}

}  // namespace cairnfield
