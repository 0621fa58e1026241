#pragma once
// SHA-256 over bytes fed in pieces, and the lower-case hexadecimal form of digests.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace cairnfield::launcher {

// An incremental SHA-256 computation.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds the next bytes of the message.
  void update(std::span<const std::uint8_t> bytes);
  // Ends the computation and returns the digest as 64 lower-case hexadecimal characters.
  std::string hexDigest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The SHA-256 of `bytes` as 64 lower-case hexadecimal characters.
std::string sha256Hex(std::span<const std::uint8_t> bytes);

// Each byte as two lower-case hexadecimal digits, in order.
std::string toLowerHex(std::span<const std::uint8_t> bytes);

}  // namespace cairnfield::launcher
