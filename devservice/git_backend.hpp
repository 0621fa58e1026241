#pragma once
// Git's smart HTTP through the real `git http-backend` (CGI): one request in, its reply out.
// Only fetching is served; pushes are refused by the backend's own configuration.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cairnfield::devservice {

// One request for the backend.
struct GitBackendCall {
  // Declared so that the call is no aggregate: g++ 12 corrupts aggregate temporaries built
  // inside a co_await expression.
  GitBackendCall() = default;

  // The directory that holds the repository, and the path below it: "/<repository>/info/refs".
  std::filesystem::path projectRoot;
  std::string pathInfo;
  std::string method;
  std::string query;
  std::string body;
  // The request headers the backend reads: Content-Type, Content-Encoding and Git-Protocol.
  std::vector<std::pair<std::string, std::string>> headers;
  // The authenticated user name.
  std::string remoteUser;
  std::string remoteAddress = "127.0.0.1";
};

// The backend's reply: the status from its Status header (200 without one), its other headers,
// and the body.
struct GitBackendReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Runs the backend for `call`, with its request and reply held in files under `scratch` that
// are removed afterwards. Throws when the backend cannot run or writes no CGI header block.
boost::asio::awaitable<GitBackendReply> runGitBackend(GitBackendCall call, std::filesystem::path scratch);

// The user name and password of a "Basic" Authorization header value; nothing when it is not one.
std::optional<std::pair<std::string, std::string>> basicCredentials(std::string_view authorization);

// Splits a CGI program's output into status, headers and body; throws without a header block.
GitBackendReply parseCgiOutput(const std::string& output);

}  // namespace cairnfield::devservice
