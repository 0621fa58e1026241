/*
 * Converts the payload table to and from the fixed-size block at the end of a packed launcher.
 * Both directions walk the payloads through locations(), so the two overloads must list them in
 * the same order: a record is found by its index alone. Encoding refuses digests of the wrong
 * length, and decoding checks the marker first and then that each payload ends before the trailer.
 */
#include "launcher/payload_trailer.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace cairnfield::launcher {
namespace {

// Layout: three records of (offset: u64 LE, length: u64 LE, digest: 64 bytes), then 0 padding, then the
// 16-byte marker that ends the file.
constexpr std::size_t kRecordSize = 8 + 8 + kDigestTextLength;
constexpr std::string_view kMarker = "cairnfield-pack1";
static_assert(kMarker.size() == 16);
// 3 * 80 + 16 = 256, so the records and the marker fill the trailer exactly and a larger record
// would not compile.
static_assert(3 * kRecordSize + kMarker.size() <= kPayloadTrailerSize);

// 1000 is stored as e8 03 followed by six zero bytes, whatever the byte order of the machine.
void putLittle64(std::uint8_t* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t getLittle64(const std::uint8_t* in) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | in[i];
  return value;
}

std::array<const PayloadLocation*, 3> locations(const PayloadTable& table) {
  return {&table.runtime, &table.bundle, &table.libs};
}

std::array<PayloadLocation*, 3> locations(PayloadTable& table) { return {&table.runtime, &table.bundle, &table.libs}; }

}  // namespace

std::array<std::uint8_t, kPayloadTrailerSize> encodePayloadTrailer(const PayloadTable& table) {
  std::array<std::uint8_t, kPayloadTrailerSize> trailer{};
  const auto all = locations(table);
  for (std::size_t index = 0; index < all.size(); ++index) {
    const PayloadLocation& location = *all[index];
    if (location.expectedDigest.size() != kDigestTextLength) {
      throw PayloadTrailerError("a payload digest must be " + std::to_string(kDigestTextLength) + " characters");
    }
    std::uint8_t* record = trailer.data() + index * kRecordSize;
    putLittle64(record, location.offset);
    putLittle64(record + 8, location.length);
    std::copy(location.expectedDigest.begin(), location.expectedDigest.end(), record + 16);
  }
  std::copy(kMarker.begin(), kMarker.end(), trailer.end() - static_cast<std::ptrdiff_t>(kMarker.size()));
  return trailer;
}

PayloadTable decodePayloadTrailer(std::span<const std::uint8_t> trailer, std::uint64_t fileSize) {
  if (trailer.size() != kPayloadTrailerSize || fileSize < kPayloadTrailerSize ||
      !std::equal(kMarker.begin(), kMarker.end(), trailer.end() - static_cast<std::ptrdiff_t>(kMarker.size()))) {
    throw PayloadTrailerError("no payload table at the end of the executable");
  }
  // Cannot wrap, as a smaller fileSize was refused above.
  const std::uint64_t payloadEnd = fileSize - kPayloadTrailerSize;
  PayloadTable table;
  const auto all = locations(table);
  for (std::size_t index = 0; index < all.size(); ++index) {
    PayloadLocation& location = *all[index];
    const std::uint8_t* record = trailer.data() + index * kRecordSize;
    location.offset = getLittle64(record);
    location.length = getLittle64(record + 8);
    location.expectedDigest.assign(reinterpret_cast<const char*>(record + 16), kDigestTextLength);
    // Subtracting instead of adding offset and length avoids wrap-around: an offset of 2^64 - 11
    // with length 20 would add up to 9 and seem to fit.
    if (location.offset > payloadEnd || location.length > payloadEnd - location.offset) {
      throw PayloadTrailerError("the payload table points outside the executable");
    }
  }
  return table;
}

}  // namespace cairnfield::launcher
