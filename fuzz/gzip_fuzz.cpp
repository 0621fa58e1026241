// The launcher's gzip reader. The first byte picks what the rest is:
// - even: a gzip stream, read in pieces of a size the second byte gives; the reader must agree
//   with zlib's own gzip decoder on whether the stream is whole and sound and on its content;
// - odd: content, packed by the packaging step as one member or two (split where the second byte
//   says), which the reader must give back exactly.

#include <zlib.h>

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "launcher/gzip_reader.hpp"
#include "packaging/gzip_member_writer.hpp"

namespace {

using namespace cairnfield;
using fuzz::require;
using Bytes = std::vector<std::uint8_t>;

// Streams that decompress to more than this are only read, not compared: twice the window of
// back-references, while each execution stays cheap.
constexpr std::size_t kMostOutput = 64 * 1024;

struct Decoded {
  bool whole = false;     // the stream was read to its end without an error
  bool tooLarge = false;  // reading stopped at kMostOutput
  Bytes content;
};

Decoded readerDecode(std::span<const std::uint8_t> stream, std::size_t pieceSize) {
  Decoded decoded;
  try {
    launcher::GzipReader reader(stream);
    Bytes piece(pieceSize);
    while (true) {
      const std::size_t got = reader.read(piece);
      require(got <= piece.size(), "a read fills at most its buffer");
      decoded.content.insert(decoded.content.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got));
      if (got < piece.size()) {
        require(reader.read(piece) == 0, "a short read is the end of the stream");
        decoded.whole = true;
        return decoded;
      }
      if (decoded.content.size() > kMostOutput) {
        decoded.tooLarge = true;
        return decoded;
      }
    }
  } catch (const launcher::GzipError&) {
    return decoded;
  }
}

// zlib's gzip decoding, member after member, to the end of the input.
Decoded zlibDecode(std::span<const std::uint8_t> stream) {
  Decoded decoded;
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return decoded;
  std::uint8_t out[4096];
  std::size_t position = 0;
  while (true) {
    z.next_in = const_cast<Bytef*>(stream.data() + position);
    z.avail_in = static_cast<uInt>(stream.size() - position);
    z.next_out = out;
    z.avail_out = sizeof out;
    const int status = inflate(&z, Z_NO_FLUSH);
    const std::size_t consumed = stream.size() - position - z.avail_in;
    const std::size_t made = sizeof out - z.avail_out;
    position += consumed;
    decoded.content.insert(decoded.content.end(), out, out + made);
    if (decoded.content.size() > kMostOutput) {
      decoded.tooLarge = true;
      break;
    }
    if (status == Z_STREAM_END) {
      if (position == stream.size()) {
        decoded.whole = true;
        break;
      }
      inflateReset(&z);
    } else if (status != Z_OK && (status != Z_BUF_ERROR || (consumed == 0 && made == 0))) {
      break;
    }
  }
  inflateEnd(&z);
  return decoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t pieceSize = 1 + data[1] % 64 * 97;
  const std::span<const std::uint8_t> rest(data + 2, size - 2);

  if (data[0] % 2 == 0) {
    try {
      const std::size_t headerSize = launcher::parseGzipHeader(rest);
      require(headerSize >= 10 && headerSize <= rest.size(), "a header lies within the stream");
    } catch (const launcher::GzipError&) {
    }
    const Decoded ours = readerDecode(rest, pieceSize);
    const Decoded theirs = zlibDecode(rest);
    if (ours.tooLarge || theirs.tooLarge) return 0;
    require(ours.whole == theirs.whole, "the reader and zlib agree on whether a stream is sound");
    if (ours.whole) require(ours.content == theirs.content, "the reader and zlib read the same content");
    return 0;
  }

  if (rest.size() > kMostOutput) return 0;
  const std::size_t split = rest.size() * data[1] / 255;
  Bytes stream = packaging::gzipMember(rest.first(split));
  if (split < rest.size()) {
    const Bytes second = packaging::gzipMember(rest.subspan(split));
    stream.insert(stream.end(), second.begin(), second.end());
  }
  const Decoded ours = readerDecode(stream, pieceSize);
  require(ours.whole, "a packed payload reads whole");
  require(std::ranges::equal(ours.content, rest), "a packed payload reads back unchanged");
  return 0;
}
