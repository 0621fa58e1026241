#pragma once
// Decompression of gzip streams (RFC 1952) held in memory: one or more members, each checked against its
// CRC-32 and length trailer. Pure functions over bytes, so that they can be fuzzed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>

namespace cairnfield::launcher {

// A stream that is not gzip, or is damaged or cut short.
class GzipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The length of the gzip member header at the start of `data`; throws GzipError when it is absent, cut short
// or invalid (including a header CRC that does not match).
std::size_t parseGzipHeader(std::span<const std::uint8_t> data);

// Reads the decompressed bytes of a gzip stream of one or more members. The stream must end exactly after a
// member's trailer: anything else after a member must be another member.
class GzipReader {
 public:
  // Starts reading `compressed`, which must outlive the reader; reads and checks the first member's header
  // (throws GzipError).
  explicit GzipReader(std::span<const std::uint8_t> compressed);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Fills `out` with the next decompressed bytes and returns their count, which is below out.size() only at
  // the end of the stream (0 once it has ended). Throws GzipError on damaged data.
  std::size_t read(std::span<std::uint8_t> out);

 private:
  struct Inflater;
  void startMember();
  void finishMember();

  std::span<const std::uint8_t> data_;
  std::size_t position_ = 0;
  bool inMember_ = false;
  bool ended_ = false;
  std::uint32_t memberCrc_ = 0;
  std::uint32_t memberLength_ = 0;  // modulo 2^32, as the trailer stores it
  std::unique_ptr<Inflater> inflater_;
};

}  // namespace cairnfield::launcher
