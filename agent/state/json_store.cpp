#include "agent/state/json_store.hpp"

#include <string>

#include "agent/base/process_exit.hpp"

namespace cairnfield::detail {

void writeStore(const log::Logger& logger, const std::filesystem::path& path, const std::string& text,
                const std::optional<SpaceReserve>& reserve) {
  try {
    writeStateFile(path, text, reserve ? &*reserve : nullptr, logger);
  } catch (const std::exception&) {
    // A full disk is the machine's condition, not the agent's fault: the daemon stays up, keeps
    // beating and serving, and tries again once there is room.
    if (files::isOutOfSpace(std::current_exception())) std::throw_with_nested(StoreOutOfSpace(path));
    const std::string message = "failed to write " + path.string() + " to disk";
    logger.error("🚨 " + message + ". this is a critical bug. exiting now", std::current_exception());
    std::throw_with_nested(FatalError(1, message));
  }
}

}  // namespace cairnfield::detail
