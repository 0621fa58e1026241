/*
 * Feeds bytes through a single zlib deflate stream and hands the compressed output to a sink in
 * chunks. write hashes the input and passes it to pump, finish uses the same pump to flush what
 * zlib still holds and to add the trailer, and after that both refuse further calls.
 */
#include "packaging/gzip_member_writer.hpp"

#include <zlib.h>

#include <climits>
#include <new>
#include <stdexcept>
#include <vector>

#include "launcher/sha256.hpp"

namespace cairnfield::packaging {
namespace {

constexpr int kGzipWindowBits = MAX_WBITS + 16;  // zlib's own gzip framing: no name, time 0
constexpr std::size_t kOutputChunk = 256 * 1024;

}  // namespace

struct GzipMemberWriter::State {
  ByteSink sink;
  // Zeroed, which makes zlib use its own allocation functions.
  z_stream stream{};
  launcher::Sha256 sha;
  std::vector<std::uint8_t> output = std::vector<std::uint8_t>(kOutputChunk);
  bool finished = false;
};

GzipMemberWriter::GzipMemberWriter(ByteSink sink, int level) : state_(std::make_unique<State>()) {
  state_->sink = std::move(sink);
  const int status = deflateInit2(&state_->stream, level, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY);
  if (status == Z_MEM_ERROR) throw std::bad_alloc();
  if (status != Z_OK) throw std::runtime_error("cannot start the gzip compressor");
}

GzipMemberWriter::~GzipMemberWriter() { deflateEnd(&state_->stream); }

// Calls deflate until it has nothing more to give. A full output buffer may mean that more is
// waiting, so without Z_FINISH the loop ends once the input is used up and the buffer has room
// left; with it, zlib must report the stream's end.
void GzipMemberWriter::pump(int flush) {
  z_stream& stream = state_->stream;
  while (true) {
    stream.next_out = state_->output.data();
    stream.avail_out = static_cast<uInt>(state_->output.size());
    const int status = deflate(&stream, flush);
    // Z_BUF_ERROR is let through: it means that no progress was possible, as when the previous
    // call filled the buffer exactly and left nothing pending.
    if (status == Z_STREAM_ERROR) throw std::runtime_error("gzip compressor failed");
    const std::size_t made = state_->output.size() - stream.avail_out;
    if (made > 0) state_->sink(std::span<const std::uint8_t>(state_->output.data(), made));
    if (flush == Z_FINISH ? status == Z_STREAM_END : (stream.avail_in == 0 && stream.avail_out != 0)) return;
  }
}

void GzipMemberWriter::write(std::span<const std::uint8_t> bytes) {
  if (state_->finished) throw std::logic_error("gzip member already finished");
  state_->sha.update(bytes);
  while (!bytes.empty()) {
    // zlib counts input in a uInt, so a 5 GiB span goes in as 4294967295 bytes and then
    // 1073741825.
    const std::size_t piece = std::min<std::size_t>(bytes.size(), UINT_MAX);
    state_->stream.next_in = const_cast<Bytef*>(bytes.data());
    state_->stream.avail_in = static_cast<uInt>(piece);
    pump(Z_NO_FLUSH);
    bytes = bytes.subspan(piece);
  }
}

std::string GzipMemberWriter::finish() {
  if (state_->finished) throw std::logic_error("gzip member already finished");
  state_->stream.next_in = nullptr;
  state_->stream.avail_in = 0;
  pump(Z_FINISH);
  state_->finished = true;
  return state_->sha.hexDigest();
}

std::vector<std::uint8_t> gzipMember(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> compressed;
  GzipMemberWriter writer([&compressed](std::span<const std::uint8_t> piece) {
    compressed.insert(compressed.end(), piece.begin(), piece.end());
  });
  writer.write(bytes);
  writer.finish();
  return compressed;
}

}  // namespace cairnfield::packaging
