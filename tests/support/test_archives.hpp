#pragma once
// Small tar, gzip and ZIP archives built in memory for tests, with any entry names (also ones
// that climb out of their directory), kinds and modes.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace cairnfield::testing {

// One archive entry.
struct TestEntry {
  enum class Kind { file, directory, symlink, hardlink };

  std::string path;
  // A file's content, or the target of a link.
  std::string data;
  unsigned mode = 0644;
  Kind kind = Kind::file;
};

// A ustar archive of the entries (names up to 100 bytes), ending in two zero blocks.
std::string tarArchive(const std::vector<TestEntry>& entries);

// The bytes compressed as one gzip member.
std::string gzipped(std::string_view bytes);

// A ZIP archive of stored (uncompressed) entries with Unix modes; hard links are not supported.
std::string zipArchive(const std::vector<TestEntry>& entries);

}  // namespace cairnfield::testing
