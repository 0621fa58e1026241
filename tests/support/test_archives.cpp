/*
 * Writes archive formats byte by byte into strings, so that tests control each entry's name, kind
 * and mode. The tar and ZIP writers walk the entries once and append to one growing string; the
 * small put helpers encode the numbers, octal text for tar and little-endian for ZIP. Compression
 * is a separate step: a .tar.gz is gzipped(tarArchive(entries)).
 */
#include "tests/support/test_archives.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace cairnfield::testing {

namespace {

// `width - 1` octal digits, zero-padded, and a NUL.
void putOctal(std::string& header, std::size_t offset, std::size_t width, std::uint64_t value) {
  // Fills from the last digit backwards: mode 0644 in a field of width 8 becomes "0000644" and the
  // NUL. Digits that do not fit are dropped.
  for (std::size_t i = width - 1; i-- > 0; value /= 8) header[offset + i] = static_cast<char>('0' + value % 8);
  header[offset + width - 1] = '\0';
}

// A shorter text leaves the rest of the field as it was, which is zero in a fresh header. A text
// that fills the field exactly gets no closing NUL.
void putText(std::string& header, std::size_t offset, std::size_t width, std::string_view text) {
  if (text.size() > width) throw std::invalid_argument("tar field too long: " + std::string(text));
  std::memcpy(header.data() + offset, text.data(), text.size());
}

void putLe16(std::string& out, unsigned value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>((value >> 8) & 0xff));
}

void putLe32(std::string& out, std::uint32_t value) {
  putLe16(out, value & 0xffff);
  putLe16(out, value >> 16);
}

}  // namespace

std::string tarArchive(const std::vector<TestEntry>& entries) {
  std::string archive;
  for (const TestEntry& entry : entries) {
    std::string header(512, '\0');
    putText(header, 0, 100, entry.path);
    putOctal(header, 100, 8, entry.mode);
    putOctal(header, 108, 8, 0);
    putOctal(header, 116, 8, 0);
    const bool hasData = entry.kind == TestEntry::Kind::file;
    // Only files have data blocks, so other kinds must state size 0, or a reader would take the
    // next header for content.
    putOctal(header, 124, 12, hasData ? entry.data.size() : 0);
    putOctal(header, 136, 12, 0);
    // Indexed by TestEntry::Kind in its declared order (file, directory, symlink, hardlink); a
    // change to the enum must be matched here.
    const char type[] = {'0', '5', '2', '1'};
    header[156] = type[static_cast<int>(entry.kind)];
    if (!hasData) putText(header, 157, 100, entry.data);
    // The explicit length keeps the NUL, which belongs to the magic and would end a plain C
    // string.
    putText(header, 257, 6, std::string_view("ustar\0", 6));
    putText(header, 263, 2, "00");
    // The checksum counts its own field as eight blanks, so they must be in place before the sum.
    // Bytes are added as unsigned; the largest possible sum, 512 * 255 = 130560, is 377000 in
    // octal and fits the six digits.
    std::memset(header.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    std::snprintf(header.data() + 148, 8, "%06o", sum);
    header[155] = ' ';
    archive += header;
    if (hasData) {
      archive += entry.data;
      // Pads to the next full block: 700 bytes leave 188 over and get 324 zeros. The outer
      // remainder turns 512 into 0 when the data already ends on a block.
      archive.append((512 - entry.data.size() % 512) % 512, '\0');
    }
  }
  archive.append(1024, '\0');
  return archive;
}

std::string gzipped(std::string_view bytes) {
  z_stream stream{};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of its
  // own.
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&stream, bytes.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // The whole input goes through in one call, so the output buffer is sized for the worst case
  // beforehand; a status other than Z_STREAM_END means the stream is incomplete.
  const int status = deflate(&stream, Z_FINISH);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(stream.total_out);
  return out;
}

// Each pass appends a local header with its data to `archive` and the matching central record to
// `directory`, which follows after the last entry.
std::string zipArchive(const std::vector<TestEntry>& entries) {
  std::string archive;
  std::string directory;
  for (const TestEntry& entry : entries) {
    if (entry.kind == TestEntry::Kind::hardlink) throw std::invalid_argument("no hard links in a zip archive");
    const std::string& data = entry.data;
    const std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const unsigned type = entry.kind == TestEntry::Kind::directory ? S_IFDIR
                          : entry.kind == TestEntry::Kind::symlink ? S_IFLNK
                                                                   : S_IFREG;
    // Taken before the local header is written, because the central record must point at that
    // header's first byte.
    const std::uint32_t offset = static_cast<std::uint32_t>(archive.size());
    putLe32(archive, 0x04034b50);
    putLe16(archive, 20);
    putLe16(archive, 0);     // flags
    putLe16(archive, 0);     // stored
    putLe16(archive, 0);     // time
    putLe16(archive, 0x21);  // 1980-01-01
    putLe32(archive, crc);
    // Compressed and uncompressed size are equal, as the data is stored as it is.
    putLe32(archive, static_cast<std::uint32_t>(data.size()));
    putLe32(archive, static_cast<std::uint32_t>(data.size()));
    putLe16(archive, static_cast<unsigned>(entry.path.size()));
    putLe16(archive, 0);
    archive += entry.path;
    archive += data;

    putLe32(directory, 0x02014b50);
    putLe16(directory, (3 << 8) | 20);  // made on Unix
    putLe16(directory, 20);
    putLe16(directory, 0);
    putLe16(directory, 0);
    putLe16(directory, 0);
    putLe16(directory, 0x21);
    putLe32(directory, crc);
    putLe32(directory, static_cast<std::uint32_t>(data.size()));
    putLe32(directory, static_cast<std::uint32_t>(data.size()));
    putLe16(directory, static_cast<unsigned>(entry.path.size()));
    putLe16(directory, 0);  // extra
    putLe16(directory, 0);  // comment
    putLe16(directory, 0);  // disk
    putLe16(directory, 0);  // internal attributes
    // The upper half holds the Unix mode with its file type: a regular file with 0644 is 0100644,
    // or 0x81a4, and gives 0x81a40000. Without the type bits a symlink would unpack as a plain
    // file.
    putLe32(directory, static_cast<std::uint32_t>(type | entry.mode) << 16);
    putLe32(directory, offset);
    directory += entry.path;
  }
  const std::uint32_t directoryOffset = static_cast<std::uint32_t>(archive.size());
  archive += directory;
  putLe32(archive, 0x06054b50);
  putLe16(archive, 0);
  putLe16(archive, 0);
  // Entries on this disk, then entries in total; the same for a single-part archive.
  putLe16(archive, static_cast<unsigned>(entries.size()));
  putLe16(archive, static_cast<unsigned>(entries.size()));
  putLe32(archive, static_cast<std::uint32_t>(directory.size()));
  putLe32(archive, directoryOffset);
  putLe16(archive, 0);
  return archive;
}

}  // namespace cairnfield::testing
