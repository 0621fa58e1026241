#pragma once
// The payloads that a packed launcher carries after its own program image, mapped read-only from its file.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace cairnfield::launcher {

// One payload: its gzip stream and the digest its decompressed content must have.
struct Payload {
  std::span<const std::uint8_t> compressed;
  std::string expectedDigest;
};

// The three payloads of a packed executable, valid while this object lives.
class EmbeddedPayloads {
 public:
  // Maps the payloads of the packed executable at `executable` (the launcher passes /proc/self/exe). Throws
  // std::system_error when the file cannot be read and PayloadTrailerError when it carries no valid table.
  explicit EmbeddedPayloads(const std::string& executable);
  ~EmbeddedPayloads();
  EmbeddedPayloads(const EmbeddedPayloads&) = delete;
  EmbeddedPayloads& operator=(const EmbeddedPayloads&) = delete;

  // The runtime executable's payload.
  const Payload& runtime() const { return runtime_; }
  // The application bundle's payload.
  const Payload& bundle() const { return bundle_; }
  // The library archive's payload.
  const Payload& libs() const { return libs_; }

 private:
  void* mapping_ = nullptr;
  std::size_t mappingSize_ = 0;
  Payload runtime_;
  Payload bundle_;
  Payload libs_;
};

}  // namespace cairnfield::launcher
