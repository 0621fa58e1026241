#pragma once
// The table at the very end of a packed launcher that locates its three compressed payloads and holds the
// digests their decompressed content must have. Written by cairnfield-pack, read by the launcher.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace cairnfield::launcher {

// The trailer is absent or does not describe a valid layout of the file.
class PayloadTrailerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One payload: where its gzip stream lies in the file and the SHA-256 (64 characters of text, compared
// exactly) of its decompressed content.
struct PayloadLocation {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string expectedDigest;

  bool operator==(const PayloadLocation&) const = default;
};

// The three payloads of a launcher.
struct PayloadTable {
  PayloadLocation runtime;
  PayloadLocation bundle;
  PayloadLocation libs;

  bool operator==(const PayloadTable&) const = default;
};

// Size of the trailer in bytes.
inline constexpr std::size_t kPayloadTrailerSize = 256;
// Length of a digest field.
inline constexpr std::size_t kDigestTextLength = 64;

// The trailer bytes for `table`; throws PayloadTrailerError when a digest is not 64 characters long.
std::array<std::uint8_t, kPayloadTrailerSize> encodePayloadTrailer(const PayloadTable& table);

// The table in `trailer`, the last kPayloadTrailerSize bytes of a file of `fileSize` bytes; throws
// PayloadTrailerError when the marker is missing or a payload does not lie inside the file before the trailer.
PayloadTable decodePayloadTrailer(std::span<const std::uint8_t> trailer, std::uint64_t fileSize);

}  // namespace cairnfield::launcher
