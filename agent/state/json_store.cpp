#include "agent/state/json_store.hpp"

#include "agent/base/process_exit.hpp"

namespace cairnfield::detail {

void failStoreWrite(const log::Logger& logger, const std::filesystem::path& path, std::exception_ptr failure) {
  logger.error("🚨 failed to write " + path.string() + " to disk. this is a critical bug. exiting now", failure);
  exitProcess(1);
}

}  // namespace cairnfield::detail
