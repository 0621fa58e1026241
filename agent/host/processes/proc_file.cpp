/*
 * Reads up to the end of input rather than to a size asked for beforehand, since /proc files
 * commonly report a size of zero.
 */
#include "agent/host/processes/proc_file.hpp"

#include "agent/base/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace cairnfield::processes {

std::optional<std::string> readProcFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string content;
  char buffer[4096];
  while (true) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count == 0) return content;
    if (count < 0) {
      if (errno == EINTR) continue;
      // What was read so far is discarded, so a caller never takes partial content for the whole.
      return std::nullopt;
    }
    content.append(buffer, static_cast<std::size_t>(count));
  }
}

}  // namespace cairnfield::processes
