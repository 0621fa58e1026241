/*
 * Opens the executable, decodes the payload table from the last bytes of the file, then maps the
 * whole file and points the three payloads into that mapping. No compressed bytes are copied, so
 * the spans handed out are valid only until the destructor unmaps the file. The descriptor serves
 * the constructor alone: a mapping stays valid after its file is closed.
 */
#include "launcher/embedded_payloads.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "launcher/file_descriptor.hpp"
#include "launcher/payload_trailer.hpp"

namespace cairnfield::launcher {
namespace {

[[noreturn]] void throwSystemError(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

EmbeddedPayloads::EmbeddedPayloads(const std::string& executable) {
  FileDescriptor file(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throwSystemError("open " + executable);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throwSystemError("stat " + executable);
  const auto fileSize = static_cast<std::uint64_t>(status.st_size);

  std::array<std::uint8_t, kPayloadTrailerSize> trailer{};
  // A file shorter than the trailer leaves the array zero-filled, and decodePayloadTrailer is left
  // to judge it.
  if (fileSize >= trailer.size()) {
    const auto trailerOffset = static_cast<off_t>(fileSize - trailer.size());
    std::size_t done = 0;
    while (done < trailer.size()) {
      const ssize_t got =
          ::pread(file.get(), trailer.data() + done, trailer.size() - done, trailerOffset + static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throwSystemError("read " + executable);
      // End of file before the trailer is full, as when the file shrinks after fstat; without the
      // break the loop would never end.
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
  }
  const PayloadTable table = decodePayloadTrailer(trailer, fileSize);

  mappingSize_ = static_cast<std::size_t>(fileSize);
  mapping_ = ::mmap(nullptr, mappingSize_, PROT_READ, MAP_PRIVATE, file.get(), 0);
  if (mapping_ == MAP_FAILED) {
    mapping_ = nullptr;
    throwSystemError("map " + executable);
  }
  const auto* base = static_cast<const std::uint8_t*>(mapping_);
  // The mapping starts at offset 0, so a location's file offset is also its distance from `base`.
  const auto payload = [base](const PayloadLocation& location) {
    return Payload{{base + location.offset, static_cast<std::size_t>(location.length)}, location.expectedDigest};
  };
  runtime_ = payload(table.runtime);
  bundle_ = payload(table.bundle);
  libs_ = payload(table.libs);
  // Each payload is read once from start to end.
  ::madvise(mapping_, mappingSize_, MADV_SEQUENTIAL);
}

EmbeddedPayloads::~EmbeddedPayloads() {
  if (mapping_ != nullptr) ::munmap(mapping_, mappingSize_);
}

}  // namespace cairnfield::launcher
