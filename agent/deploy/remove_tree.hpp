#pragma once
// Deletes a directory tree, retrying for a while when the file system reports it busy or still
// in use, as happens while processes that ran in it are ending.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>

namespace cairnfield::releases {

// How often a removal is retried, and the pause unit: retry n waits n times the unit.
inline constexpr int kRemoveRetries = 10;
inline constexpr std::chrono::milliseconds kRemoveRetryPause{100};

// Deletes `path` and, for a directory, everything below it; a path that does not exist is no
// error. A removal that fails because the path is busy, too many files are open, a directory is
// not empty or permission is denied is retried up to kRemoveRetries times, retry n after a
// pause of n × `pauseUnit` on the event loop, which runs other work meanwhile. Any other
// failure, or one that lasts past the last retry, throws std::filesystem::filesystem_error.
boost::asio::awaitable<void> removeTree(std::filesystem::path path,
                                        std::chrono::milliseconds pauseUnit = kRemoveRetryPause);

}  // namespace cairnfield::releases
