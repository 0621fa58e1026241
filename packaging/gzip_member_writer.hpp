#pragma once
// Compression of one payload into one gzip member (no file name, modification time 0), hashing the
// uncompressed bytes on the way.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace cairnfield::packaging {

// zlib's default trade between size and time.
inline constexpr int kDefaultGzipLevel = 6;

// Receives compressed bytes as they are made.
using ByteSink = std::function<void(std::span<const std::uint8_t>)>;

// Compresses the bytes given to `write` into a single gzip member passed on to a sink.
class GzipMemberWriter {
 public:
  // Starts a member whose compressed bytes go to `sink`, compressed at zlib's `level` (0: stored, 1 fastest
  // to 9 smallest).
  explicit GzipMemberWriter(ByteSink sink, int level = kDefaultGzipLevel);
  ~GzipMemberWriter();
  GzipMemberWriter(const GzipMemberWriter&) = delete;
  GzipMemberWriter& operator=(const GzipMemberWriter&) = delete;

  // Compresses the next uncompressed bytes.
  void write(std::span<const std::uint8_t> bytes);
  // Ends the member (trailer included) and returns the SHA-256 of all uncompressed bytes as lower-case hex.
  std::string finish();

 private:
  struct State;
  void pump(int flush);
  std::unique_ptr<State> state_;
};

// `bytes` as one gzip member, for callers that hold their payload in memory.
std::vector<std::uint8_t> gzipMember(std::span<const std::uint8_t> bytes);

}  // namespace cairnfield::packaging
