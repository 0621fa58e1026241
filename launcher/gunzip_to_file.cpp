#include "launcher/gunzip_to_file.hpp"

#include <memory>

#include "launcher/exclusive_file.hpp"
#include "launcher/gzip_reader.hpp"
#include "launcher/sha256.hpp"

namespace cairnfield::launcher {
namespace {

// Large enough to keep write calls few, small enough to stay in the cache for the hash.
constexpr std::size_t kChunkSize = 256 * 1024;

}  // namespace

UnpackedFile gunzipToFile(std::span<const std::uint8_t> compressed, const UnpackDirectory& directory,
                          std::string_view name, mode_t mode) {
  GzipReader reader(compressed);
  UnpackedFile result{joinPath(directory.path(), name), {}};
  FileDescriptor file = createExclusive(directory.fd(), name, mode, result.path);
  Sha256 sha;
  // Not zero-filled: the reader writes every byte before it is used.
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kChunkSize);
  const std::span<std::uint8_t> chunk(buffer.get(), kChunkSize);
  while (true) {
    const std::size_t size = reader.read(chunk);
    const std::span<const std::uint8_t> piece(chunk.data(), size);
    writeAll(file.get(), piece, result.path);
    sha.update(piece);
    if (size < chunk.size()) break;
  }
  closeChecked(file, result.path);
  result.digest = sha.hexDigest();
  return result;
}

}  // namespace cairnfield::launcher
