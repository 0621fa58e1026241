/*
 * Answers Git requests over HTTP: a path outside the prefix gets 404, credentials that are missing
 * or refused get a 401 challenge, and the rest goes to the Git backend, whose status, headers and
 * body become the reply. The handler is installed as the fallback of the underlying HTTP server
 * and shares one state object with the owning class, so a delay or stall set during a test applies
 * to replies built afterwards.
 */
#include "tests/support/git_http_server.hpp"

#include "agent/url/url.hpp"
#include "devservice/git_backend.hpp"
#include "tests/support/temp_dir.hpp"

#include <utility>

namespace cairnfield::testing {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPrefix = "/git/";

}  // namespace

struct GitHttpServerState {
  std::filesystem::path root;
  CredentialCheck check;
  TempDir scratch;
  std::chrono::milliseconds replyDelay{0};
  std::optional<std::uint64_t> stallPacksAfter;
};

// The check holds a reference to `service`, which must outlive it; tokens are looked up on each
// request, not when the check is made.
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
    // Keeps the prefix's last slash: "/git/acme/site.git/info/refs" becomes
    // "/acme/site.git/info/refs". Decoding comes before the check, so the check and the backend
    // see the same path.
    const std::string pathInfo = url::percentDecode(path.substr(kPrefix.size() - 1));
    const auto credentials = devservice::basicCredentials(request.header("authorization").value_or(""));
    if (!credentials || !state->check(pathInfo, credentials->first, credentials->second)) {
      Reply challenge = Reply::text("authentication required", 401);
      // Git first asks without credentials; this header makes it ask for a password and try again.
      challenge.headers.emplace_back("WWW-Authenticate", "Basic realm=\"git\"");
      co_return challenge;
    }

    devservice::GitBackendCall call;
    call.projectRoot = state->root;
    call.pathInfo = pathInfo;
    call.method = request.method;
    call.query = request.query();
    call.body = std::move(request.body);
    call.headers = request.headers;
    call.remoteUser = credentials->first;
    const devservice::GitBackendReply backend =
        co_await devservice::runGitBackend(std::move(call), state->scratch.path());
    Reply reply;
    reply.status = backend.status;
    reply.headers = backend.headers;
    reply.body = backend.body;
    // Read after the backend has finished, so the delay comes on top of the backend's own time.
    reply.delayHead = state->replyDelay;
    // A pack travels in the reply to git-upload-pack; the other replies only list references.
    if (state->stallPacksAfter && reply.body.find("PACK") != std::string::npos) {
      // `pauseFor` keeps its default, the wait that only the server's stop ends.
      reply.pauseAfter = state->stallPacksAfter;
    }
    co_return reply;
  });
}

GitHttpServer::~GitHttpServer() = default;

std::string GitHttpServer::baseUrl() const { return server_->url("/git"); }

const std::vector<RecordedRequest>& GitHttpServer::requests() const { return server_->requests(); }

HttpTestServer& GitHttpServer::server() { return *server_; }

void GitHttpServer::setReplyDelay(std::chrono::milliseconds delay) { state_->replyDelay = delay; }

void GitHttpServer::stallPacksAfter(std::uint64_t bytes) { state_->stallPacksAfter = bytes; }

}  // namespace cairnfield::testing
