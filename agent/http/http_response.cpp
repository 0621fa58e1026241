// A reply whose head has arrived, and the reading of its body: whole, or streamed to a file.

#include "agent/http/http_client.hpp"

#include "agent/base/files.hpp"
#include "agent/base/text.hpp"
#include "agent/base/unique_fd.hpp"
#include "agent/http/http_connection.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace cairnfield::http {
namespace asio = boost::asio;

namespace {

// One read's worth of body. saveTo holds a single piece in memory at a time, however long the body
// is.
constexpr std::size_t kPieceSize = 64 * 1024;

// A file opened for writing from its start; closed (and the close checked) by finish.
class FileSink {
 public:
  explicit FileSink(std::filesystem::path path) : path_(std::move(path)) {
    // O_TRUNC empties an existing file at once, and O_NOFOLLOW makes the open fail when the last
    // part of the path is a symbolic link. The umask narrows the mode 0666.
    descriptor_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!descriptor_) files::throwSystemError("cannot open file for writing", path_);
  }

  void write(const char* data, std::size_t size) {
    while (size > 0) {
      // The system may take fewer bytes than offered: if 4096 of 65536 are written, the loop goes
      // on with the remaining 61440.
      ssize_t written = ::write(descriptor_.get(), data, size);
      if (written < 0) {
        if (errno == EINTR) continue;
        files::throwSystemError("cannot write file", path_);
      }
      data += written;
      size -= static_cast<std::size_t>(written);
    }
  }

  void finish() {
    // The descriptor is released first, so the destructor does not close the same number again. A
    // close can report a write error that came late, hence the check.
    if (::close(descriptor_.release()) != 0) files::throwSystemError("cannot write file", path_);
  }

 private:
  std::filesystem::path path_;
  UniqueFd descriptor_;
};

}  // namespace

Response::Response(std::shared_ptr<Connection> connection, std::string url)
    : connection_(std::move(connection)), url_(std::move(url)) {
  // Read through the member, as the parameter has been moved from. The head is copied out because
  // takeConnection later gives the connection away, while status and headers stay readable.
  const auto& head = connection_->head();
  status_ = head.result_int();
  statusText_ = std::string(head.reason());
  for (const auto& field : head) headers_.emplace_back(field.name_string(), field.value());
  contentLength_ = connection_->contentLength();
}

Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

// Repeated fields are joined in order of arrival: "a" and "b" give "a, b". An absent field gives
// nullopt, an empty one an empty string.
std::optional<std::string> Response::header(std::string_view name) const {
  std::optional<std::string> joined;
  for (const auto& [fieldName, value] : headers_) {
    if (!equalsIgnoreCase(fieldName, name)) continue;
    if (joined) {
      *joined += ", ";
      *joined += value;
    } else {
      joined = value;
    }
  }
  return joined;
}

std::shared_ptr<Connection> Response::takeConnection() {
  if (!connection_) throw std::logic_error("the body of the reply from " + url_ + " was already read");
  // The move leaves connection_ null, which is how a second text or saveTo is noticed.
  return std::move(connection_);
}

asio::awaitable<std::string> Response::text(std::uint64_t limit) {
  auto connection = takeConnection();
  const auto tooLarge = [&] {
    connection->close();
    return BodyTooLargeError("reply body of " + url_ + " is larger than " + std::to_string(limit) + " bytes");
  };
  // A declared length over the limit is refused before any of the body is read.
  if (contentLength_ && *contentLength_ > limit) throw tooLarge();
  std::string body;
  std::vector<char> piece(kPieceSize);
  while (std::size_t received = co_await connection->readBody(piece.data(), piece.size())) {
    // Needed for replies that declare no length. With a limit of 10 and 8 bytes held, a piece of 3
    // is refused before it is appended; a body of exactly 10 passes.
    if (body.size() + received > limit) throw tooLarge();
    body.append(piece.data(), received);
  }
  connection->close();
  co_return body;
}

asio::awaitable<std::uint64_t> Response::saveTo(
    std::filesystem::path path, std::function<void(std::uint64_t, std::optional<std::uint64_t>)> progress) {
  // Taken before the file is opened, so a second call throws without truncating what the first one
  // saved.
  auto connection = takeConnection();
  FileSink file(path);
  std::uint64_t total = 0;
  std::vector<char> piece(kPieceSize);
  while (std::size_t received = co_await connection->readBody(piece.data(), piece.size())) {
    file.write(piece.data(), received);
    total += received;
    if (progress) progress(total, contentLength_);
  }
  connection->close();
  // The total is returned only after the close has succeeded.
  file.finish();
  co_return total;
}

}  // namespace cairnfield::http
