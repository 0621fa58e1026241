/*
 * Decompresses a gzip stream member by member, with zlib doing only the raw deflate part.
 * startMember parses a header and resets the inflater and the running checks, read inflates into
 * the caller's buffer while updating the CRC and length, and finishMember compares both with the
 * trailer. position_ ties them together: it is the offset of the first byte not yet used, so each
 * step must leave it exactly where the next one begins.
 */
#include "launcher/gzip_reader.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>
#include <string>

namespace cairnfield::launcher {
namespace {

// Bits of the header's flag byte; each optional field is present only when its bit is set.
constexpr std::uint8_t kFlagHeaderCrc = 0x02;
constexpr std::uint8_t kFlagExtra = 0x04;
constexpr std::uint8_t kFlagName = 0x08;
constexpr std::uint8_t kFlagComment = 0x10;
constexpr std::uint8_t kReservedFlags = 0xe0;
constexpr std::size_t kFixedHeaderSize = 10;
constexpr std::size_t kTrailerSize = 8;

std::uint32_t readLittle32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

[[noreturn]] void truncatedHeader() { throw GzipError("gzip: header cut short"); }

// Feeds zlib at most this much per call: its counters are 32-bit.
std::size_t clampToUInt(std::size_t size) { return std::min<std::size_t>(size, UINT_MAX); }

}  // namespace

std::size_t parseGzipHeader(std::span<const std::uint8_t> data) {
  if (data.empty()) throw GzipError("gzip: empty stream");
  if (data.size() < 2) truncatedHeader();
  // Judged as soon as two bytes are there, so short input that is not gzip is reported as an
  // invalid header rather than one cut short.
  if (data[0] != 0x1f || data[1] != 0x8b) throw GzipError("gzip: invalid header");
  if (data.size() < kFixedHeaderSize) truncatedHeader();
  if (data[2] != 8) throw GzipError("gzip: unsupported compression method " + std::to_string(data[2]));
  const std::uint8_t flags = data[3];
  if (flags & kReservedFlags) throw GzipError("gzip: invalid header (reserved flags set)");
  std::size_t position = kFixedHeaderSize;
  if (flags & kFlagExtra) {
    if (data.size() < position + 2) truncatedHeader();
    // The length is little-endian: bytes 03 00 mean three bytes of extra data after these two.
    const std::size_t extraLength = data[position] | std::size_t{data[position + 1]} << 8;
    position += 2;
    if (data.size() - position < extraLength) truncatedHeader();
    position += extraLength;
  }
  // The order is fixed by the format: the name comes before the comment, and each ends with a zero
  // byte, which the + 1 below skips.
  for (std::uint8_t field : {kFlagName, kFlagComment}) {
    if (!(flags & field)) continue;
    const auto rest = data.subspan(position);
    const auto end = std::find(rest.begin(), rest.end(), std::uint8_t{0});
    if (end == rest.end()) truncatedHeader();
    position += static_cast<std::size_t>(end - rest.begin()) + 1;
  }
  if (flags & kFlagHeaderCrc) {
    if (data.size() < position + 2) truncatedHeader();
    // The stored value is the low 16 bits of the CRC-32 over all header bytes before it, so
    // `position` must still point at the checksum itself.
    const auto crc = crc32(0, data.data(), static_cast<uInt>(position));
    const unsigned stored = data[position] | unsigned{data[position + 1]} << 8;
    if ((crc & 0xffff) != stored) throw GzipError("gzip: header checksum mismatch");
    position += 2;
  }
  return position;
}

struct GzipReader::Inflater {
  z_stream stream{};

  Inflater() {
    // Raw deflate: the gzip framing is parsed and checked here, member by member.
    const int status = inflateInit2(&stream, -MAX_WBITS);
    if (status == Z_MEM_ERROR) throw std::bad_alloc();
    if (status != Z_OK) throw GzipError("gzip: cannot start the decompressor");
  }
  ~Inflater() { inflateEnd(&stream); }
};

GzipReader::GzipReader(std::span<const std::uint8_t> compressed)
    : data_(compressed), inflater_(std::make_unique<Inflater>()) {
  // Called from the body because it resets the inflater, which has to exist by then.
  startMember();
}

GzipReader::~GzipReader() = default;

void GzipReader::startMember() {
  position_ += parseGzipHeader(data_.subspan(position_));
  // Reuses the one inflater for each member, dropping the state and history of the member before.
  inflateReset(&inflater_->stream);
  memberCrc_ = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  memberLength_ = 0;
  inMember_ = true;
}

void GzipReader::finishMember() {
  // A subtraction that cannot wrap, as position_ does not pass the end of the data.
  if (data_.size() - position_ < kTrailerSize) throw GzipError("gzip: stream cut short in a member trailer");
  const std::uint8_t* trailer = data_.data() + position_;
  if (readLittle32(trailer) != memberCrc_) throw GzipError("gzip: CRC-32 mismatch in a member trailer");
  if (readLittle32(trailer + 4) != memberLength_) throw GzipError("gzip: length mismatch in a member trailer");
  position_ += kTrailerSize;
  inMember_ = false;
}

// A full buffer does not prove that the last trailer was checked: content of exactly out.size()
// bytes may fill it before inflate reports the member's end. Callers must read on until a short
// count, which may be 0.
std::size_t GzipReader::read(std::span<std::uint8_t> out) {
  std::size_t produced = 0;
  z_stream& stream = inflater_->stream;
  while (produced < out.size() && !ended_) {
    if (!inMember_) {
      // The stream may end only here, between members; any byte left over is parsed as another
      // header.
      if (position_ == data_.size()) {
        ended_ = true;
        break;
      }
      startMember();
    }
    // Inflate runs even without input left: it may still hold output of the data it has taken.
    const std::size_t inputSize = clampToUInt(data_.size() - position_);
    const std::size_t outputSize = clampToUInt(out.size() - produced);
    // The cast is for zlib's non-const pointer type; inflate does not write to its input.
    stream.next_in = const_cast<Bytef*>(data_.data() + position_);
    stream.avail_in = static_cast<uInt>(inputSize);
    stream.next_out = out.data() + produced;
    stream.avail_out = static_cast<uInt>(outputSize);
    const int status = inflate(&stream, Z_NO_FLUSH);
    const std::size_t consumed = inputSize - stream.avail_in;
    const std::size_t made = outputSize - stream.avail_out;
    // The CRC, length and position must be brought up to date before the status is handled, since
    // finishMember compares the first two and reads the trailer at position_.
    memberCrc_ = static_cast<std::uint32_t>(crc32_z(memberCrc_, out.data() + produced, made));
    memberLength_ += static_cast<std::uint32_t>(made);
    position_ += consumed;
    produced += made;
    switch (status) {
      case Z_OK:
        break;
      case Z_STREAM_END:
        finishMember();
        break;
      case Z_BUF_ERROR:
        // No progress was possible: with output room left, the input ran out mid-member.
        if (consumed == 0 && made == 0) throw GzipError("gzip: stream cut short in compressed data");
        break;
      case Z_MEM_ERROR:
        throw std::bad_alloc();
      default:
        throw GzipError(std::string("gzip: corrupt compressed data (") +
                        (stream.msg != nullptr ? stream.msg : "unknown error") + ")");
    }
  }
  return produced;
}

}  // namespace cairnfield::launcher
