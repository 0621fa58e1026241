#pragma once
// Building the library archive: a POSIX tar archive of regular files under bare names.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace cairnfield::packaging {

// One file for the archive: its bare name and content.
struct TarFile {
  std::string name;
  std::vector<std::uint8_t> content;
};

// A tar archive of `files` in the given order: regular-file entries (mode 0755, owner 0, time 0), a pax header
// before any entry whose name does not fit the ustar name field, and the two zero blocks that end it.
std::vector<std::uint8_t> buildTarArchive(std::span<const TarFile> files);

// The regular files directly inside `directory` (symbolic links to regular files count as the file they point
// to, under the link's name), sorted by name. Throws std::filesystem::filesystem_error or std::runtime_error.
std::vector<TarFile> regularFilesOf(const std::filesystem::path& directory);

}  // namespace cairnfield::packaging
