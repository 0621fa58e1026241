#pragma once
// New files made inside the unpack directory: exclusive creates relative to a directory descriptor, complete
// writes and checked closes.

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "launcher/file_descriptor.hpp"

namespace cairnfield::launcher {

// Creates the new file `name` in the directory open as `directoryFd` (`path` names it in errors) for writing
// with exactly the permission bits `mode`, failing when anything exists under that name. Throws std::system_error.
FileDescriptor createExclusive(int directoryFd, std::string_view name, mode_t mode, const std::string& path);

// Writes all of `bytes` to `file` (`path` names it in errors). Throws std::system_error.
void writeAll(int file, std::span<const std::uint8_t> bytes, const std::string& path);

// Closes `file`, reporting a failed close (`path` names it in errors). Throws std::system_error.
void closeChecked(FileDescriptor& file, const std::string& path);

}  // namespace cairnfield::launcher
