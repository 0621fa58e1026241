/*
 * Downloads one URL into a file and words the progress lines for it. downloadFile prepares the
 * target, sends the request, turns away replies without a usable body and streams the rest to
 * disk. Failures leave with the URL in their message, except those that mustPropagate picks out,
 * which pass unchanged. ProgressLines keeps its own threshold between calls, so each download
 * needs a new one.
 */
#include "agent/host/installer/download_file.hpp"

#include "agent/base/describe_error.hpp"
#include "agent/base/files.hpp"
#include "agent/base/pass_through.hpp"
#include "agent/http/http_client.hpp"

#include <exception>
#include <stdexcept>

namespace cairnfield::installer {
namespace asio = boost::asio;

namespace {

// Statuses whose replies carry no body at all.
bool hasNoBody(int status) { return status == 204 || status == 205; }

// A failure that already names the download; it passes the handler below unchanged.
class DownloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

std::optional<std::string> ProgressLines::next(std::uint64_t received, std::optional<std::uint64_t> total) {
  if (!total || *total == 0) return std::nullopt;
  // received × 100 stays far from overflow for any file a disk can hold.
  const std::uint64_t percent = received * 100 / *total;
  if (percent < threshold_) return std::nullopt;
  // Rounds down to a multiple of 25 and adds one step: 60 gives 60 / 25 * 25 + 25 = 75. At 100 it
  // becomes 125, so a finished download gives no further line.
  threshold_ = percent / 25 * 25 + 25;
  return "downloading " + asset_ + ": " + std::to_string(percent) + "% (" + std::to_string(received) + " / " +
         std::to_string(*total) + " bytes)";
}

asio::awaitable<std::filesystem::path> downloadFile(std::string url, std::filesystem::path target,
                                                    DownloadProgress progress) {
  const std::string prefix = "failed to download file from " + url;
  try {
    // Comes before the request, so a failure here ends the download without any traffic.
    files::ensureFile(target);
    http::Request request;
    request.url = url;
    request.redirect = http::Redirect::follow;
    http::Response response = co_await http::send(request);
    if (response.status() < 200 || response.status() > 299) {
      const std::string body = co_await response.text();
      throw DownloadError(prefix + ": " + describeError(std::string_view(body)));
    }
    // 204 and 205 pass the range check above, so they need their own.
    if (hasNoBody(response.status())) {
      throw DownloadError(prefix + " because URL did not return a valid stream");
    }
    co_await response.saveTo(target, progress);
    co_return target;
  } catch (const DownloadError&) {
    throw;
  } catch (const std::exception& error) {
    // Asked before wrapping, which would hide the exception's own type from callers.
    if (mustPropagate(std::current_exception())) throw;
    std::throw_with_nested(std::runtime_error(prefix + ": " + describeError(error)));
  }
}

}  // namespace cairnfield::installer
