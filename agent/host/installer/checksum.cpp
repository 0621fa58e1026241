/*
 * Checks a downloaded archive against its published digest. verifyChecksum first fetches the list
 * and picks the asset's digest from it, then hashes the file on disk, and throws unless the two
 * strings are equal; a refused list or an unlisted asset therefore fails before the file is
 * opened. Hashing reads the file in pieces through FileReader and feeds them to one OpenSSL digest
 * context, giving way to the event loop after each piece.
 */
#include "agent/host/installer/checksum.hpp"

#include "agent/base/files.hpp"
#include "agent/base/text.hpp"
#include "agent/base/unique_fd.hpp"
#include "agent/http/http_client.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace cairnfield::installer {
namespace asio = boost::asio;

namespace {

// 1 MiB: bounds both the buffer and the work done before hashFile gives way to other tasks.
constexpr std::size_t kReadPiece = 1024 * 1024;

// Lets a unique_ptr free the context on every way out of hashFile, including an exception thrown
// halfway.
struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

class FileReader {
 public:
  explicit FileReader(const std::filesystem::path& path) : path_(path) {
    descriptor_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!descriptor_) files::throwSystemError("cannot open file for reading", path_);
  }

  // Fills `buffer` as far as the file goes; 0 at its end.
  std::size_t read(std::vector<unsigned char>& buffer) {
    for (;;) {
      ssize_t got = ::read(descriptor_.get(), buffer.data(), buffer.size());
      // A short read is passed on as it is, so callers must go by the count and not by the
      // buffer's size.
      if (got >= 0) return static_cast<std::size_t>(got);
      // EINTR means that a signal came before any byte was read, so the same read is tried again.
      if (errno != EINTR) files::throwSystemError("cannot read file", path_);
    }
  }

 private:
  std::filesystem::path path_;
  UniqueFd descriptor_;
};

}  // namespace

asio::awaitable<std::string> lookupChecksum(std::string checksumUrl, std::string asset) {
  http::Request request;
  request.url = checksumUrl;
  request.redirect = http::Redirect::follow;
  http::Response response = co_await http::send(request);
  if (response.status() < 200 || response.status() > 299) {
    throw std::runtime_error("failed to download checksums from " + checksumUrl + ": " +
                             std::to_string(response.status()) + " " + response.statusText());
  }
  const std::string list = co_await response.text();
  auto digest = findChecksum(list, asset);
  if (!digest) throw std::runtime_error("no checksum found for " + asset + " in " + checksumUrl);
  co_return std::move(*digest);
}

asio::awaitable<std::string> hashFile(std::string algorithm, std::filesystem::path path) {
  // The names match exactly, so "SHA256" is refused, and this happens before the file is opened.
  const EVP_MD* kind = algorithm == "sha256" ? EVP_sha256() : algorithm == "sha512" ? EVP_sha512() : nullptr;
  if (kind == nullptr) throw std::invalid_argument("unsupported checksum algorithm " + algorithm);
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), kind, nullptr) != 1) {
    throw std::runtime_error("cannot start a " + algorithm + " digest");
  }
  FileReader file(path);
  std::vector<unsigned char> piece(kReadPiece);
  while (std::size_t got = file.read(piece)) {
    // Only the first `got` bytes belong to this read; after a short one, the rest of the buffer
    // still holds older data.
    EVP_DigestUpdate(context.get(), piece.data(), got);
    // Large archives take a while to hash: let the other tasks of the event loop run between pieces.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // Sets `size` to the digest's real length, 32 bytes for SHA-256 and 64 for SHA-512, so that
  // unused bytes of the array stay out of the result.
  EVP_DigestFinal_ex(context.get(), digest.data(), &size);
  co_return lowerHex(std::span(digest.data(), size));
}

asio::awaitable<void> verifyChecksum(InstallRequest request, std::filesystem::path archivePath) {
  const std::string expected = co_await lookupChecksum(request.checksumUrl, request.asset);
  const std::string computed = co_await hashFile(request.checksumAlgo, archivePath);
  // Letter case counts: hashFile gives lowercase, so a digest listed in uppercase is a mismatch.
  if (expected != computed) {
    throw std::runtime_error("checksum mismatch for " + request.asset + ": expected " + expected + " but computed " +
                             computed);
  }
}

}  // namespace cairnfield::installer
