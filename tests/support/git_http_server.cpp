#include "tests/support/git_http_server.hpp"

#include "agent/base/shell_quote.hpp"
#include "agent/exec/command_runner.hpp"
#include "agent/url/url.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

namespace cairnfield::testing {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kBackend = "/usr/lib/git-core/git-http-backend";
constexpr std::string_view kPrefix = "/git/";

std::optional<std::string> base64Decoded(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string decoded(text.size() / 4 * 3, '\0');
  const int length =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) return std::nullopt;
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with('=')) {
    padding = 1;
  }
  decoded.resize(static_cast<std::size_t>(length) - padding);
  return decoded;
}

// The user name and password of a basic Authorization header.
std::optional<std::pair<std::string, std::string>> basicCredentials(const RecordedRequest& request) {
  const auto header = request.header("authorization");
  constexpr std::string_view kScheme = "Basic ";
  if (!header || !header->starts_with(kScheme)) return std::nullopt;
  const auto decoded = base64Decoded(std::string_view(*header).substr(kScheme.size()));
  if (!decoded) return std::nullopt;
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

// The reply of a CGI program's output: its header block (a Status header sets the status) and
// the body after the blank line.
Reply cgiReply(const std::string& output) {
  std::size_t headerEnd = output.find("\r\n\r\n");
  std::size_t bodyStart = headerEnd + 4;
  if (headerEnd == std::string::npos) {
    headerEnd = output.find("\n\n");
    bodyStart = headerEnd + 2;
  }
  if (headerEnd == std::string::npos) throw std::runtime_error("git http-backend wrote no header block");
  Reply reply;
  std::istringstream headers(output.substr(0, headerEnd));
  for (std::string line; std::getline(headers, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    const std::size_t valueStart = line.find_first_not_of(' ', colon + 1);
    std::string value = valueStart == std::string::npos ? std::string() : line.substr(valueStart);
    if (name == "Status") {
      reply.status = std::stoi(value);
    } else {
      reply.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  reply.body = output.substr(bodyStart);
  return reply;
}

}  // namespace

struct GitHttpServerState {
  std::filesystem::path root;
  CredentialCheck check;
  TempDir scratch;
  int requestCount = 0;
  std::chrono::milliseconds replyDelay{0};
};

CredentialCheck acceptsTokensOf(const FakeService& service, std::string userName) {
  return
      [&service, userName = std::move(userName)](std::string_view, std::string_view user, std::string_view password) {
        return user == userName && service.acceptsGitToken(password);
      };
}

GitHttpServer::GitHttpServer(const asio::any_io_executor& executor, std::filesystem::path root, CredentialCheck check)
    : state_(std::make_shared<GitHttpServerState>()), server_(std::make_unique<HttpTestServer>(executor)) {
  state_->root = std::move(root);
  state_->check = std::move(check);
  server_->fallback([state = state_](RecordedRequest request) -> asio::awaitable<Reply> {
    const std::string path = request.path();
    if (!path.starts_with(kPrefix)) co_return Reply::text("not found", 404);
    const std::string pathInfo = url::percentDecode(path.substr(kPrefix.size() - 1));
    const auto credentials = basicCredentials(request);
    if (!credentials || !state->check(pathInfo, credentials->first, credentials->second)) {
      Reply challenge = Reply::text("authentication required", 401);
      challenge.headers.emplace_back("WWW-Authenticate", "Basic realm=\"git\"");
      co_return challenge;
    }

    const std::string name = std::to_string(++state->requestCount);
    const auto input = state->scratch / ("request-" + name);
    const auto output = state->scratch / ("reply-" + name);
    std::ofstream(input, std::ios::binary) << request.body;

    exec::RunOptions options;
    options.env = {
        {"GIT_PROJECT_ROOT", state->root.string()},
        {"GIT_HTTP_EXPORT_ALL", "1"},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_CONFIG_GLOBAL", "/dev/null"},
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"REQUEST_METHOD", request.method},
        {"PATH_INFO", pathInfo},
        {"QUERY_STRING", request.target.find('?') == std::string::npos
                             ? std::string()
                             : request.target.substr(request.target.find('?') + 1)},
        {"CONTENT_LENGTH", std::to_string(request.body.size())},
        {"REMOTE_USER", credentials->first},
        {"REMOTE_ADDR", "127.0.0.1"},
    };
    const std::pair<const char*, const char*> passed[] = {{"content-type", "CONTENT_TYPE"},
                                                          {"content-encoding", "HTTP_CONTENT_ENCODING"},
                                                          {"git-protocol", "GIT_PROTOCOL"}};
    for (const auto& [header, variable] : passed) {
      if (const auto value = request.header(header)) options.env[variable] = *value;
    }
    std::string commandLine =
        "exec " + std::string(kBackend) + " < " + posixQuoted(input.string()) + " > " + posixQuoted(output.string());
    co_await exec::runShell(std::move(commandLine), std::move(options));
    Reply reply = cgiReply(readFile(output));
    reply.delayHead = state->replyDelay;
    std::filesystem::remove(input);
    std::filesystem::remove(output);
    co_return reply;
  });
}

GitHttpServer::~GitHttpServer() = default;

std::string GitHttpServer::baseUrl() const { return server_->url("/git"); }

const std::vector<RecordedRequest>& GitHttpServer::requests() const { return server_->requests(); }

HttpTestServer& GitHttpServer::server() { return *server_; }

void GitHttpServer::setReplyDelay(std::chrono::milliseconds delay) { state_->replyDelay = delay; }

}  // namespace cairnfield::testing
