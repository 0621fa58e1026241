/*
 * Passes one HTTP request to git's CGI program and makes a reply of what the program prints. The
 * request body goes to a scratch file and the rest of the request into environment variables; a
 * shell command runs the program with both its ends redirected to files, and its output is split
 * into status, headers and body. Decoding a Basic Authorization value stands apart from this: the
 * run checks no password and passes on the user name it is given.
 */
#include "devservice/git_backend.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <stdexcept>

#include "agent/base/files.hpp"
#include "agent/base/shell_quote.hpp"
#include "agent/base/text.hpp"
#include "agent/exec/command_runner.hpp"

namespace cairnfield::devservice {

namespace {

constexpr std::string_view kBackend = "/usr/lib/git-core/git-http-backend";

// Takes padded base64 only, in groups of four characters that give three bytes each.
// EVP_DecodeBlock counts the padding as decoded zero bytes, so they are cut off afterwards: "YTo="
// decodes to three bytes, and one "=" leaves the two of "a:".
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

}  // namespace

// Splits at the first colon, so a password may hold colons itself: "agent:a:b" gives "agent" and
// "a:b". Name and password may each come out empty.
std::optional<std::pair<std::string, std::string>> basicCredentials(std::string_view authorization) {
  constexpr std::string_view kScheme = "Basic ";
  if (!authorization.starts_with(kScheme)) return std::nullopt;
  const auto decoded = base64Decoded(trimmed(authorization.substr(kScheme.size())));
  if (!decoded) return std::nullopt;
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

GitBackendReply parseCgiOutput(const std::string& output) {
  std::size_t headerEnd = output.find("\r\n\r\n");
  // Without a match this sum wraps around to a meaningless small number, which is harmless because
  // the branch below sets it anew or the throw ends the call.
  std::size_t bodyStart = headerEnd + 4;
  if (headerEnd == std::string::npos) {
    headerEnd = output.find("\n\n");
    bodyStart = headerEnd + 2;
  }
  if (headerEnd == std::string::npos) throw std::runtime_error("git http-backend wrote no header block");
  GitBackendReply reply;
  std::istringstream headers(output.substr(0, headerEnd));
  for (std::string line; std::getline(headers, line);) {
    // getline splits at the line feed alone, so a CRLF line still carries its carriage return,
    // which would end up in the header's value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    const std::size_t valueStart = line.find_first_not_of(' ', colon + 1);
    std::string value = valueStart == std::string::npos ? std::string() : line.substr(valueStart);
    if (equalsIgnoreCase(name, "Status")) {
      // stoi reads the leading digits and stops at the space, so "404 Not Found" gives 404. A
      // value that does not start with a number throws.
      reply.status = std::stoi(value);
    } else {
      reply.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  reply.body = output.substr(bodyStart);
  return reply;
}

// Both parameters are taken by value, so that they live in the coroutine's frame across the wait.
// The process id and the counter keep the file names of overlapping runs apart, also between
// processes that share a scratch directory.
boost::asio::awaitable<GitBackendReply> runGitBackend(GitBackendCall call, std::filesystem::path scratch) {
  static std::atomic<unsigned long> serial{0};
  const std::string name = std::to_string(::getpid()) + "-" + std::to_string(++serial);
  const auto input = scratch / ("git-request-" + name);
  const auto output = scratch / ("git-reply-" + name);
  files::atomic::write(input, call.body, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  exec::RunOptions options;
  // The system's and the user's git configuration are shut out, so the settings given here do not
  // depend on the machine. GIT_CONFIG_COUNT must equal the number of KEY and VALUE pairs, which
  // are numbered from 0.
  options.env = {
      {"GIT_PROJECT_ROOT", call.projectRoot.string()},
      {"GIT_HTTP_EXPORT_ALL", "1"},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      // Fetching only, whoever the user is.
      {"GIT_CONFIG_COUNT", "1"},
      {"GIT_CONFIG_KEY_0", "http.receivepack"},
      {"GIT_CONFIG_VALUE_0", "false"},
      {"GATEWAY_INTERFACE", "CGI/1.1"},
      {"SERVER_PROTOCOL", "HTTP/1.1"},
      {"REQUEST_METHOD", call.method},
      {"PATH_INFO", call.pathInfo},
      {"QUERY_STRING", call.query},
      {"CONTENT_LENGTH", std::to_string(call.body.size())},
      {"REMOTE_USER", call.remoteUser},
      {"REMOTE_ADDR", call.remoteAddress},
  };
  // The body is passed on as it arrived, so the backend needs its Content-Encoding to unpack it. A
  // header the client did not send sets no variable; of one sent twice the last value counts.
  const std::pair<std::string_view, const char*> passed[] = {{"content-type", "CONTENT_TYPE"},
                                                             {"content-encoding", "HTTP_CONTENT_ENCODING"},
                                                             {"git-protocol", "GIT_PROTOCOL"}};
  for (const auto& [header, variable] : passed) {
    for (const auto& [key, value] : call.headers) {
      if (equalsIgnoreCase(key, header)) options.env[variable] = value;
    }
  }
  options.timeout = std::chrono::seconds(120);
  // The command line holds only the program and the two quoted file paths; what the client sent
  // reaches the backend through the environment and the input file. The exec replaces the shell
  // with the backend.
  std::string commandLine =
      "exec " + std::string(kBackend) + " < " + posixQuoted(input.string()) + " > " + posixQuoted(output.string());
  // Held until the scratch files are removed, so that success and failure share one cleanup. The
  // removals use an error code because a throw there would hide the run's own failure.
  std::exception_ptr failure;
  GitBackendReply reply;
  try {
    co_await exec::runShell(std::move(commandLine), std::move(options));
    reply = parseCgiOutput(files::readText(output));
  } catch (...) {
    failure = std::current_exception();
  }
  std::error_code ignored;
  std::filesystem::remove(input, ignored);
  std::filesystem::remove(output, ignored);
  if (failure) std::rethrow_exception(failure);
  co_return reply;
}

}  // namespace cairnfield::devservice
