#pragma once
// File utilities of the agent. Every operation takes an absolute path or a path relative to
// the process's working directory; relative paths are joined to it and normalised first.

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cairnfield::files {

// The absolute, normalised form of `path` ("." and ".." resolved lexically).
std::filesystem::path resolvePath(const std::filesystem::path& path);

// True when `path` names an existing regular file (symbolic links followed); false when
// nothing exists there or a component is not a directory; other failures are raised.
bool fileExists(const std::filesystem::path& path);

// The same as fileExists, for a directory.
bool dirExists(const std::filesystem::path& path);

// Creates every missing directory of the path's parent chain; returns the absolute path.
// The file itself is not created.
std::filesystem::path ensureFile(const std::filesystem::path& path);

// Creates the directory and every missing parent; an existing directory is not an error.
void ensureDir(const std::filesystem::path& path);

// Reads a whole file as bytes (UTF-8 text for the agent's own files).
std::string readText(const std::filesystem::path& path);

// Throws std::filesystem::filesystem_error `what` about `path` with the error number `error`.
[[noreturn]] void throwSystemError(const char* what, const std::filesystem::path& path, int error = errno);

namespace atomic {

// Replaces the whole content of the file at `path` atomically: readers see the old or the new
// content, never a mixture. A symbolic link is followed and its target replaced; an existing
// file keeps its mode and owner, a new one gets 0666 less the umask, unless `mode` is given,
// which the file then gets either way (from its creation on, so it is never more open). On
// failure the old file stays whole and no temporary file is left behind, also when the
// process exits during the write; one that a writer killed outright (SIGKILL) left is removed by
// the next write to the same file.
void write(const std::filesystem::path& path, std::string_view text,
           std::optional<std::filesystem::perms> mode = std::nullopt);

}  // namespace atomic

}  // namespace cairnfield::files
