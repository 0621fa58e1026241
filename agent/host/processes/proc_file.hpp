#pragma once
// Reads the small files of the /proc file system, whose entries vanish whenever a process ends.

#include <optional>
#include <string>

namespace cairnfield::processes {

// The whole content of a /proc file; nothing when it cannot be opened or read (the process has
// ended, or belongs to another user).
std::optional<std::string> readProcFile(const std::string& path);

}  // namespace cairnfield::processes
