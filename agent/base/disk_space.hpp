#pragma once
// The free space of a file system, and failures that come from its lack.

#include <cstdint>
#include <exception>
#include <filesystem>

namespace cairnfield::files {

inline constexpr std::uint64_t kMebibyte = 1024 * 1024;

// The bytes that an unprivileged writer may still take on the file system holding `path`
// (statvfs: f_bavail × f_frsize; the blocks kept for the superuser do not count). Throws
// std::filesystem::filesystem_error when the file system cannot be asked.
std::uint64_t freeBytes(const std::filesystem::path& path);

// True when `failure` or one of the causes nested in it comes from a file system without room:
// a system error ENOSPC or EDQUOT, or a message that names it as programs print it ("No space
// left on device", "ENOSPC", "Disk quota exceeded", "EDQUOT"; a script's output in a command's
// failure). False for a null pointer.
bool isOutOfSpace(const std::exception_ptr& failure);

}  // namespace cairnfield::files
