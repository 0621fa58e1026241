#include "launcher/gunzip_to_file.hpp"

#include <memory>

#include "launcher/exclusive_file.hpp"
#include "launcher/gzip_reader.hpp"
#include "launcher/sha256.hpp"

namespace cairnfield::launcher {
namespace {

// Small enough to stay in the processor's cache for the hash, and no larger than the kernel maps
// around a page fault (64 KB): the page cache may hold a file in pieces as large as the writes
// that made it, and the kernel maps such a piece whole on its first use. Written in 256 KB
// pieces, the agent had nearly all its code mapped, a megabyte more than in 64 KB pieces.
constexpr std::size_t kChunkSize = 64 * 1024;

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
