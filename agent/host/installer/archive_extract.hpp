#pragma once
// Unpacks release archives: ZIP, or tar with or without gzip compression.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cairnfield::installer {

// Unpacks `archive` under `target`, creating `target` when needed. A file name ending in ".zip"
// (any letter case) is read as ZIP, any other as tar, gzip compression being recognised from the
// content. Directories, regular files, symbolic links and hard links are written with their
// relative paths and their stored permission bits; other entry kinds are skipped. An entry whose
// path leads outside `target`, or through a symbolic link, fails a ZIP extraction and is skipped
// in a tar extraction. Nothing is ever written through a symbolic link. The event loop runs
// between pieces of large entries. Fails with libarchive's or the file system's error.
boost::asio::awaitable<void> extractArchive(std::filesystem::path archive, std::filesystem::path target);

// The components of an entry path relative to the target directory, with "." and empty parts
// dropped and ".." applied; nothing when the path is absolute or climbs above the target.
std::optional<std::vector<std::string>> entryComponents(std::string_view entryPath);

}  // namespace cairnfield::installer
