/*
 * Deletes a tree in repeated passes, sorting each failure into one worth another pass after a
 * pause or one thrown to the caller.
 */
#include "agent/deploy/remove_tree.hpp"

#include "agent/base/pause_for.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <system_error>

namespace cairnfield::releases {

namespace asio = boost::asio;

namespace {

bool worthRetrying(const std::error_code& error) {
  // The errno constants below mean nothing in other categories, whose equal numbers may stand for
  // different errors.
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

asio::awaitable<void> removeTree(std::filesystem::path path, std::chrono::milliseconds pauseUnit) {
  for (int retry = 0;; ++retry) {
    std::error_code error;
    // A failed pass may already have deleted part of the tree; the next continues with what is
    // left.
    std::filesystem::remove_all(path, error);
    if (!error) co_return;
    // Counting from 0, the eleventh failed pass throws without a further pause.
    if (!worthRetrying(error) || retry == kRemoveRetries) {
      throw std::filesystem::filesystem_error("cannot remove", path, error);
    }
    co_await pauseFor(pauseUnit * (retry + 1));
  }
}

}  // namespace cairnfield::releases
