#include "agent/state/json_store.hpp"

#include <string>

#include "agent/base/process_exit.hpp"

namespace cairnfield::detail {

void failStoreWrite(const log::Logger& logger, const std::filesystem::path& path, std::exception_ptr failure) {
  const std::string message = "failed to write " + path.string() + " to disk";
  logger.error("🚨 " + message + ". this is a critical bug. exiting now", failure);
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    std::throw_with_nested(FatalError(1, message));
  }
}

}  // namespace cairnfield::detail
