#include "launcher/tar_reader.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <string_view>

namespace cairnfield::launcher {
namespace {

constexpr std::size_t kBlockSize = 512;

// Header field offsets and lengths.
struct Field {
  std::size_t offset;
  std::size_t length;
};
constexpr Field kName{0, 100};
constexpr Field kSize{124, 12};
constexpr Field kChecksum{148, 8};
constexpr Field kTypeflag{156, 1};
constexpr Field kMagic{257, 6};
constexpr Field kUstarPrefix{345, 155};
constexpr Field kStarPrefix{345, 131};
constexpr Field kStarTrailer{508, 4};

using Block = std::span<const std::uint8_t, kBlockSize>;

[[noreturn]] void invalidHeader(const std::string& detail) { throw TarError("tar: invalid header (" + detail + ")"); }
[[noreturn]] void cutShort() { throw TarError("tar: archive cut short"); }

std::string_view fieldBytes(Block block, Field field) {
  return {reinterpret_cast<const char*>(block.data()) + field.offset, field.length};
}

// A text field: everything before the first NUL.
std::string fieldString(std::string_view bytes) { return std::string(bytes.substr(0, bytes.find('\0'))); }

// An octal number, padded with spaces or NULs on either side; an empty field is 0. Nothing when malformed.
std::optional<std::uint64_t> parseOctal(std::string_view bytes) {
  const auto first = bytes.find_first_not_of(std::string_view(" \0", 2));
  if (first == std::string_view::npos) return 0;
  const auto last = bytes.find_last_not_of(std::string_view(" \0", 2));
  std::string_view digits = bytes.substr(first, last - first + 1);
  digits = digits.substr(0, digits.find('\0'));
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char digit : digits) {
    if (digit < '0' || digit > '7') return std::nullopt;
    if (value >> 61) return std::nullopt;
    value = value << 3 | static_cast<std::uint64_t>(digit - '0');
  }
  return value;
}

// A numeric field: octal text, or a big-endian two's-complement binary number when its first byte has the
// high bit set. Nothing when malformed or negative.
std::optional<std::uint64_t> parseNumeric(std::string_view bytes) {
  if (bytes.empty() || !(static_cast<std::uint8_t>(bytes[0]) & 0x80)) return parseOctal(bytes);
  if (static_cast<std::uint8_t>(bytes[0]) & 0x40) return std::nullopt;  // negative
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::uint8_t byte = static_cast<std::uint8_t>(bytes[i]);
    if (i == 0) byte &= 0x7f;
    if (value >> 55) return std::nullopt;
    value = value << 8 | byte;
  }
  return value;
}

bool isZeroBlock(Block block) {
  return std::all_of(block.begin(), block.end(), [](std::uint8_t byte) { return byte == 0; });
}

// Whether the stored checksum matches the header, summed as unsigned or as signed bytes with the checksum
// field counted as blanks (both forms exist in the wild).
bool checksumMatches(Block block) {
  const auto stored = parseOctal(fieldBytes(block, kChecksum));
  if (!stored) return false;
  std::uint64_t unsignedSum = 0;
  std::int64_t signedSum = 0;
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    const bool inChecksum = i >= kChecksum.offset && i < kChecksum.offset + kChecksum.length;
    const std::uint8_t byte = inChecksum ? ' ' : block[i];
    unsignedSum += byte;
    signedSum += static_cast<std::int8_t>(byte);
  }
  return *stored == unsignedSum || static_cast<std::int64_t>(*stored) == signedSum;
}

bool isHeaderOnlyType(char typeflag) {
  // Hard link, symbolic link, character device, block device, directory, FIFO: their size field says
  // nothing about data in the archive.
  return typeflag >= '1' && typeflag <= '6';
}

// The records of a pax extended header: "<length> <key>=<value>\n" each.
std::map<std::string, std::string> parsePaxRecords(std::span<const std::uint8_t> content) {
  std::string_view rest(reinterpret_cast<const char*>(content.data()), content.size());
  std::map<std::string, std::string> records;
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    if (space == std::string_view::npos || space == 0) invalidHeader("pax record without a length");
    std::uint64_t length = 0;
    for (char digit : rest.substr(0, space)) {
      if (digit < '0' || digit > '9' || length > rest.size()) invalidHeader("pax record length");
      length = length * 10 + static_cast<std::uint64_t>(digit - '0');
    }
    if (length > rest.size() || length < space + 3) invalidHeader("pax record length");
    const std::string_view record = rest.substr(space + 1, length - space - 2);
    if (rest[length - 1] != '\n') invalidHeader("pax record end");
    const auto equals = record.find('=');
    if (equals == std::string_view::npos || equals == 0) invalidHeader("pax record without a key");
    const std::string_view key = record.substr(0, equals);
    const std::string_view value = record.substr(equals + 1);
    if (key.find('\0') != std::string_view::npos) invalidHeader("pax key");
    if ((key == "path" || key == "linkpath") && value.find('\0') != std::string_view::npos) {
      invalidHeader("pax path");
    }
    records[std::string(key)] = std::string(value);
    rest.remove_prefix(length);
  }
  return records;
}

std::uint64_t parsePaxSize(const std::string& text) {
  if (text.empty() || text.size() > 19) invalidHeader("pax size");
  std::uint64_t value = 0;
  for (char digit : text) {
    if (digit < '0' || digit > '9') invalidHeader("pax size");
    value = value * 10 + static_cast<std::uint64_t>(digit - '0');
  }
  return value;
}

}  // namespace

std::optional<TarEntry> TarReader::next() {
  std::optional<std::string> paxPath;
  std::optional<std::uint64_t> paxSize;
  std::optional<std::string> gnuLongName;
  while (true) {
    if (ended_) return std::nullopt;
    if (position_ > data_.size()) cutShort();  // the previous entry's content or padding is missing
    if (position_ == data_.size()) {
      ended_ = true;
      return std::nullopt;
    }
    if (data_.size() - position_ < kBlockSize) cutShort();
    const Block block(data_.data() + position_, kBlockSize);
    position_ += kBlockSize;

    if (isZeroBlock(block)) {
      // The end is marked by two zero blocks; data that ends after the first is accepted as an end too.
      if (position_ == data_.size()) {
        ended_ = true;
        return std::nullopt;
      }
      if (data_.size() - position_ < kBlockSize) cutShort();
      if (!isZeroBlock(Block(data_.data() + position_, kBlockSize))) invalidHeader("zero block inside the archive");
      ended_ = true;
      return std::nullopt;
    }
    if (!checksumMatches(block)) invalidHeader("checksum mismatch");

    TarEntry entry;
    entry.typeflag = static_cast<char>(block[kTypeflag.offset]);
    entry.name = fieldString(fieldBytes(block, kName));
    const std::string_view magic = fieldBytes(block, kMagic);
    if (magic == std::string_view("ustar\0", 6)) {
      // ustar (and star, which keeps time stamps at the end of the prefix field) carry a name prefix; the
      // GNU format ("ustar  ") uses that area for other fields.
      const bool star = fieldBytes(block, kStarTrailer) == std::string_view("tar\0", 4);
      const std::string prefix = fieldString(fieldBytes(block, star ? kStarPrefix : kUstarPrefix));
      if (!prefix.empty()) entry.name = prefix + "/" + entry.name;
    }

    auto size = parseNumeric(fieldBytes(block, kSize));
    if (!size) invalidHeader("size field");
    if (paxSize) size = paxSize;
    const std::uint64_t dataSize = isHeaderOnlyType(entry.typeflag) ? 0 : *size;
    const std::size_t available = data_.size() - position_;
    if (dataSize > available) cutShort();
    entry.content = data_.subspan(position_, static_cast<std::size_t>(dataSize));
    const std::uint64_t padded = (dataSize + kBlockSize - 1) / kBlockSize * kBlockSize;
    position_ += static_cast<std::size_t>(std::min<std::uint64_t>(padded, available + 1));

    switch (entry.typeflag) {
      case 'x': {
        const auto records = parsePaxRecords(entry.content);
        if (auto path = records.find("path"); path != records.end()) paxPath = path->second;
        if (auto paxSizeText = records.find("size"); paxSizeText != records.end()) {
          paxSize = parsePaxSize(paxSizeText->second);
        }
        continue;
      }
      case 'L':
        gnuLongName =
            fieldString(std::string_view(reinterpret_cast<const char*>(entry.content.data()), entry.content.size()));
        continue;
      case 'K':  // GNU long link name: links are not used
        continue;
      default:
        break;
    }
    if (paxPath) entry.name = *paxPath;
    if (gnuLongName) entry.name = *gnuLongName;
    return entry;
  }
}

}  // namespace cairnfield::launcher
