/*
 * Checks that a payload table survives encoding and decoding, and that malformed tables and
 * trailers raise PayloadTrailerError.
 */
#include "launcher/payload_trailer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cairnfield::launcher {
namespace {

// The payloads lie end to end, the last one ending at 1450 + 30 = 1480.
PayloadTable sampleTable() {
  return {{1000, 400, std::string(64, 'a')}, {1400, 50, std::string(64, 'B')}, {1450, 30, std::string(64, '0')}};
}

TEST(PayloadTrailer, RoundTrips) {
  const auto trailer = encodePayloadTrailer(sampleTable());
  EXPECT_EQ(decodePayloadTrailer(trailer, 1480 + kPayloadTrailerSize), sampleTable());
}

TEST(PayloadTrailer, RejectsAMissingMarkerAndPayloadsOutsideTheFile) {
  const auto trailer = encodePayloadTrailer(sampleTable());
  // One byte too short: the last payload needs 30 bytes from 1450, but only 29 are left.
  EXPECT_THROW(decodePayloadTrailer(trailer, 1479 + kPayloadTrailerSize), PayloadTrailerError);
  EXPECT_THROW(decodePayloadTrailer(trailer, 100), PayloadTrailerError);
  auto noMarker = trailer;
  noMarker.back() ^= 1;
  EXPECT_THROW(decodePayloadTrailer(noMarker, 1 << 20), PayloadTrailerError);
  std::array<std::uint8_t, kPayloadTrailerSize> zeros{};
  EXPECT_THROW(decodePayloadTrailer(zeros, 1 << 20), PayloadTrailerError);
  PayloadTable overflowing = sampleTable();
  // Offset plus length wraps around to 9 here, so a plain sum would look valid.
  overflowing.libs = {~std::uint64_t{0} - 10, 20, std::string(64, 'c')};
  EXPECT_THROW(decodePayloadTrailer(encodePayloadTrailer(overflowing), 1 << 20), PayloadTrailerError);
  PayloadTable shortDigest = sampleTable();
  shortDigest.bundle.expectedDigest = "abc";
  EXPECT_THROW(encodePayloadTrailer(shortDigest), PayloadTrailerError);
}

}  // namespace
}  // namespace cairnfield::launcher
