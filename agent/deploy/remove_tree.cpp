#include "agent/deploy/remove_tree.hpp"

#include <cerrno>
#include <system_error>
#include <thread>

namespace cairnfield::releases {

namespace {

bool worthRetrying(const std::error_code& error) {
  if (error.category() != std::generic_category() && error.category() != std::system_category()) return false;
  switch (error.value()) {
    case EBUSY:
    case EMFILE:
    case ENFILE:
    case ENOTEMPTY:
    case EPERM:
    case EACCES:
      return true;
    default:
      return false;
  }
}

}  // namespace

void removeTree(const std::filesystem::path& path, std::chrono::milliseconds pauseUnit) {
  for (int retry = 0;; ++retry) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (!error) return;
    if (!worthRetrying(error) || retry == kRemoveRetries) {
      throw std::filesystem::filesystem_error("cannot remove", path, error);
    }
    std::this_thread::sleep_for(pauseUnit * (retry + 1));
  }
}

}  // namespace cairnfield::releases
