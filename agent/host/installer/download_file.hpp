#pragma once
// Downloads a file to disk, streaming the body chunk by chunk with progress reports.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace cairnfield::installer {

// Called after each chunk with the bytes received so far and the announced total, if any.
using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// GETs `url` (redirects followed, no time limit) into `target`, creating its directory and
// truncating an existing file (a symbolic link at `target` is refused, never followed); returns
// `target` once the whole body is written. Fails with
// "failed to download file from <url>: <body described>" for a status outside 200-299, "failed to
// download file from <url> because URL did not return a valid stream" for a reply that has no
// body (204, 205), and "failed to download file from <url>: <reason>" for a network or file
// failure, with that failure nested as the cause.
boost::asio::awaitable<std::filesystem::path> downloadFile(std::string url, std::filesystem::path target,
                                                           DownloadProgress progress);

// The progress lines of one download: after each chunk, the line to log, if one is due.
// Without a total (or with a total of 0) no line is ever due. A line is due when the percent
// received, rounded down, reaches the next threshold (25 at first); the threshold then moves to
// the next multiple of 25 above that percent, so one chunk that jumps past several thresholds
// gives one line.
class ProgressLines {
 public:
  explicit ProgressLines(std::string asset) : asset_(std::move(asset)) {}

  // "downloading <asset>: <percent>% (<received> / <total> bytes)" when due, else nothing.
  std::optional<std::string> next(std::uint64_t received, std::optional<std::uint64_t> total);

 private:
  std::string asset_;
  std::uint64_t threshold_ = 25;
};

}  // namespace cairnfield::installer
