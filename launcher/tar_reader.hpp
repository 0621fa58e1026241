#pragma once
// Reading of POSIX tar archives held in memory (ustar, with the pax and GNU long-name extensions). A pure
// function over bytes, so that it can be fuzzed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace cairnfield::launcher {

// An archive whose headers are invalid or which is cut short.
class TarError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The type flag of a regular file; every other flag (directories, links, devices, ...) is something else.
inline constexpr char kTarRegularFile = '0';

// One archive entry: its full name (after the ustar prefix, pax path and GNU long-name rules), its type flag
// and its content (empty for entries that carry none).
struct TarEntry {
  std::string name;
  char typeflag = 0;
  std::span<const std::uint8_t> content;
};

// Walks the entries of a tar archive in archive order.
class TarReader {
 public:
  // Reads `archive`, which must outlive the reader and every entry it returns.
  explicit TarReader(std::span<const std::uint8_t> archive) : data_(archive) {}

  // The next entry, or nothing at the archive's regular end (two zero blocks, or the end of the data at a
  // block boundary). Pax extended headers and GNU long names are applied to the entry they precede and not
  // returned themselves. Throws TarError.
  std::optional<TarEntry> next();

 private:
  std::span<const std::uint8_t> data_;
  std::size_t position_ = 0;
  bool ended_ = false;
};

}  // namespace cairnfield::launcher
