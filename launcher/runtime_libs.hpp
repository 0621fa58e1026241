#pragma once
// Extraction of the library archive: checked whole against its digest before any of it reaches the disk.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "launcher/unpack_directory.hpp"

namespace cairnfield::launcher {

// The platforms whose path rules decide what a bare file name is.
enum class PathRules { Posix, Windows };

// The last element of `path` as the platform's path rules take it: trailing separators are dropped first
// ("\" separates too on Windows, where a drive prefix is dropped as well); an empty path gives ".", a path of
// separators only gives one separator.
std::string lastPathElement(std::string_view path, PathRules rules);

// Decompresses the library archive `compressed` into memory, checks its SHA-256 against `expectedDigest`, then
// creates "lib" (mode 0700) in `directory` and writes each regular-file entry there (mode 0700, exclusive
// creates); other entries are skipped. Returns the library directory's path, or an empty path when the archive
// held no regular file. Throws LaunchError for a digest mismatch or an entry name that is not a bare file
// name, GzipError, TarError or std::system_error otherwise.
std::string extractRuntimeLibs(std::span<const std::uint8_t> compressed, std::string_view expectedDigest,
                               const UnpackDirectory& directory);

}  // namespace cairnfield::launcher
