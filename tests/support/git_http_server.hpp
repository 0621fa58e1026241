#pragma once
// A Git smart-HTTP server for tests on 127.0.0.1: it serves the bare repositories under one
// directory through the real `git http-backend`, at "/git/<repository path>", to requests
// that carry HTTP basic credentials which its check accepts, such as the provider's user name
// with a token that the fake deployment service handed out.

#include "tests/support/fake_service.hpp"
#include "tests/support/http_test_server.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cairnfield::testing {

// Whether a user name and password of basic authentication may read the repository that the
// request path names (the path after "/git", such as "/acme/site.git/info/refs").
using CredentialCheck =
    std::function<bool(std::string_view requestPath, std::string_view user, std::string_view password)>;

// Accepts `userName` with a Git token that `service` issued and that has not expired, for every
// repository.
CredentialCheck acceptsTokensOf(const FakeService& service, std::string userName = "x-access-token");

class GitHttpServer {
 public:
  // Serves the repositories under `root` on `executor`; requests without credentials, or whose
  // credentials fail `check`, get 401 with a basic challenge.
  GitHttpServer(const boost::asio::any_io_executor& executor, std::filesystem::path root, CredentialCheck check);
  GitHttpServer(const GitHttpServer&) = delete;
  GitHttpServer& operator=(const GitHttpServer&) = delete;
  ~GitHttpServer();

  // "http://127.0.0.1:<port>/git", the base address that the service hands out with its tokens.
  std::string baseUrl() const;
  // Every request read so far, refused ones included.
  const std::vector<RecordedRequest>& requests() const;
  // The HTTP server underneath.
  HttpTestServer& server();
  // Holds back the head of every later reply to a Git request by `delay`, as a slow remote does.
  void setReplyDelay(std::chrono::milliseconds delay);
  // Stops every later reply that carries a pack after `bytes` of its body and sends nothing
  // more, as a remote that stalls mid-transfer does; nothing lifts it again.
  void stallPacksAfter(std::uint64_t bytes);

 private:
  std::shared_ptr<struct GitHttpServerState> state_;
  std::unique_ptr<HttpTestServer> server_;
};

}  // namespace cairnfield::testing
