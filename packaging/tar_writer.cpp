/*
 * Builds a tar archive in memory from named byte blocks and collects such blocks from a directory.
 * For each file buildTarArchive appends a header block and the content, preceded by a pax header
 * and its records when the name or the size does not fit the fixed fields. Everything goes through
 * `append`, which keeps the archive at a multiple of 512 bytes so that the next header starts on a
 * block boundary.
 */
#include "packaging/tar_writer.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace cairnfield::packaging {
namespace {

constexpr std::size_t kBlockSize = 512;
// A name of exactly 100 bytes still fits, because the ustar name field needs no NUL when it is
// full.
constexpr std::size_t kNameFieldSize = 100;
// This is 8589934591, one byte less than 8 GiB.
constexpr std::uint64_t kMaxOctalSize = 077777777777;  // 11 octal digits

using Block = std::array<std::uint8_t, kBlockSize>;

// Writes neither a terminator nor padding, so it relies on the block being zeroed and on the text
// fitting its field.
void putText(Block& block, std::size_t offset, std::string_view text) {
  std::copy(text.begin(), text.end(), block.begin() + static_cast<std::ptrdiff_t>(offset));
}

// `value` as `width - 1` octal digits and a NUL.
void putOctal(Block& block, std::size_t offset, std::size_t width, std::uint64_t value) {
  // Fills the digits from right to left: 0755 in a width of 8 becomes "0000755" and a NUL. Digits
  // beyond the width are dropped, which is why the caller caps the size.
  for (std::size_t i = width - 1; i-- > 0; value >>= 3)
    block[offset + i] = static_cast<std::uint8_t>('0' + (value & 7));
  block[offset + width - 1] = 0;
}

Block header(std::string_view name, char typeflag, std::uint64_t size) {
  Block block{};
  // A longer name is cut here; the pax record written before this header carries the full one.
  putText(block, 0, name.substr(0, kNameFieldSize));
  putOctal(block, 100, 8, 0755);                                           // mode
  putOctal(block, 108, 8, 0);                                              // uid
  putOctal(block, 116, 8, 0);                                              // gid
  putOctal(block, 124, 12, std::min<std::uint64_t>(size, kMaxOctalSize));  // size (a pax record holds larger ones)
  putOctal(block, 136, 12, 0);                                             // mtime
  block[156] = static_cast<std::uint8_t>(typeflag);
  // The explicit length of 8 keeps the NUL inside the text, and splitting the literal stops the
  // zeros after it from being read as part of the octal escape.
  putText(block, 257,
          std::string_view("ustar\0"
                           "00",
                           8));
  putOctal(block, 329, 8, 0);  // device major
  putOctal(block, 337, 8, 0);  // device minor
  // The checksum is defined with its own field counted as eight spaces, so they must be in place
  // before summing. The sum is at most 512 * 255 = 130560, octal 377000, and so fits the six
  // digits written below.
  std::fill(block.begin() + 148, block.begin() + 156, ' ');
  unsigned sum = 0;
  for (std::uint8_t byte : block) sum += byte;
  putOctal(block, 148, 7, sum);
  block[155] = ' ';
  return block;
}

// One pax record "<length> <key>=<value>\n", whose length counts itself.
std::string paxRecord(std::string_view key, std::string_view value) {
  const std::size_t body = 1 + key.size() + 1 + value.size() + 1;
  // Counting the length's own digits can add a digit, so this repeats until the value is stable: a
  // body of 98 bytes goes from 99 to 100 and settles at 101.
  std::size_t length = body + 1;
  while (std::to_string(length).size() + body != length) length = std::to_string(length).size() + body;
  return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

void append(std::vector<std::uint8_t>& archive, std::span<const std::uint8_t> bytes) {
  archive.insert(archive.end(), bytes.begin(), bytes.end());
  // Pads to the next full block: 516 bytes grow to 1024, while 1024 stay as they are, so empty
  // content adds nothing.
  archive.resize((archive.size() + kBlockSize - 1) / kBlockSize * kBlockSize, 0);
}

}  // namespace

std::vector<std::uint8_t> buildTarArchive(std::span<const TarFile> files) {
  std::vector<std::uint8_t> archive;
  for (const TarFile& file : files) {
    std::string pax;
    if (file.name.size() > kNameFieldSize) pax += paxRecord("path", file.name);
    if (file.content.size() > kMaxOctalSize) pax += paxRecord("size", std::to_string(file.content.size()));
    if (!pax.empty()) {
      // A header of type 'x' applies to the entry that follows it, so it has to precede the file's
      // own header.
      append(archive, header("PaxHeader", 'x', pax.size()));
      append(archive, std::span(reinterpret_cast<const std::uint8_t*>(pax.data()), pax.size()));
    }
    append(archive, header(file.name, '0', file.content.size()));
    append(archive, file.content);
  }
  archive.resize(archive.size() + 2 * kBlockSize, 0);
  return archive;
}

std::vector<TarFile> regularFilesOf(const std::filesystem::path& directory) {
  std::vector<TarFile> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    // Follows symbolic links, so a link to a file passes, while subdirectories and dangling links
    // are skipped.
    if (!entry.is_regular_file()) continue;
    std::ifstream stream(entry.path(), std::ios::binary);
    if (!stream) throw std::runtime_error("cannot read " + entry.path().string());
    TarFile file{entry.path().filename().string(),
                 std::vector<std::uint8_t>(std::istreambuf_iterator<char>(stream), {})};
    if (stream.bad()) throw std::runtime_error("cannot read " + entry.path().string());
    files.push_back(std::move(file));
  }
  // Directory iteration has no defined order; sorting makes the same files give the same archive.
  std::sort(files.begin(), files.end(), [](const TarFile& a, const TarFile& b) { return a.name < b.name; });
  return files;
}

}  // namespace cairnfield::packaging
