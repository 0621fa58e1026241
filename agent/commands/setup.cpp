/*
 * Takes the machine to the registered state in one coroutine that awaits its stages in sequence:
 * the three tools, the device login, then the registration. The tool stages and the registration
 * run through a wrapper that turns an ordinary failure into a logged message and a FatalError; the
 * login is awaited bare, so its exceptions leave unchanged. The first exception ends the sequence,
 * and later stages never begin.
 */
#include "agent/commands/setup.hpp"

#include "agent/base/deadline.hpp"
#include "agent/base/pass_through.hpp"
#include "agent/commands/device_login.hpp"
#include "agent/http/http_client.hpp"
#include "agent/http/http_error.hpp"
#include "agent/records/agent_records.hpp"
#include "agent/service/api_routes.hpp"
#include "agent/state/credentials.hpp"

#include <limits.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <optional>
#include <system_error>

namespace cairnfield::cli {

namespace asio = boost::asio;

namespace {

// Runs one step; when it fails, logs `message` with the failure and ends the command.
asio::awaitable<void> step(const log::Logger& logger, const char* message, std::function<asio::awaitable<void>()> run) {
  std::exception_ptr failure;
  try {
    // `run` is held by value, so the callable stays alive in this coroutine's frame while it is
    // awaited.
    co_await run();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // What mustPropagate picks out leaves as it came, with no log line and no FatalError.
  if (mustPropagate(failure)) std::rethrow_exception(failure);
  logger.error(message, failure);
  throw FatalError(1, message);
}

}  // namespace

std::string machineHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot read the host name");
  }
  // POSIX does not promise a terminator when the name is truncated, so the last byte is set before
  // the array is read as a string.
  name[HOST_NAME_MAX] = '\0';
  return name;
}

asio::awaitable<void> setupMachine(AgentServices& services, std::chrono::milliseconds registrationLimit) {
  const log::Logger& logger = services.logger;
  co_await step(logger, "failed to download caddy", [&]() -> asio::awaitable<void> { co_await services.web.ensure(); });
  co_await step(logger, "failed to download mise",
                [&]() -> asio::awaitable<void> { co_await services.toolchain.ensure(); });
  co_await step(logger, "failed to ensure git is available on your system",
                [&]() -> asio::awaitable<void> { co_await services.git.ensure(); });

  // Named first: g++ 12 destroys an aggregate temporary inside a co_await expression twice.
  const DeviceLoginContext login{services.settings, services.paths, services.commandLogger};
  co_await deviceLogin(login);

  co_await step(logger, "registration failed", [&]() -> asio::awaitable<void> {
    records::RegisterRequest request;
    request.arch = services.platform.arch;
    request.name = machineHostName();
    request.os = services.platform.os;
    ApiRequestOptions options;
    options.method = "POST";
    options.auth = Auth::session;
    options.body = request.toJson();
    // The request's own limit covers the reply's head only: a body that trickles in would hold
    // setup until the user interrupts it.
    const Deadline limit(co_await asio::this_coro::executor, registrationLimit);
    options.signal = limit.signal();
    std::optional<records::RegisterReply> registered;
    try {
      registered = co_await services.api.apiRequest<records::RegisterReply>(apiRoutes::cliRegister(), options);
    } catch (const HttpError&) {
      // An HttpError before the limit goes on to `step` unchanged. After the limit, `registered`
      // stays empty and the check below raises the timeout instead.
      if (!limit.expired()) throw;
    }
    if (!registered) {
      throw http::TimeoutError("request to " + services.api.resolve(apiRoutes::cliRegister()) + " timed out after " +
                               std::to_string(registrationLimit.count()) + "ms");
    }
    const records::RegisterReply& reply = *registered;
    // Saved before the success line, so that line appears only once the identity is stored.
    saveAgentIdentity(services.paths, {reply.agent.id, reply.agent.name, reply.token});
    logger.success("registered as " + reply.agent.name + " (" + reply.agent.id + ")");
  });
}

}  // namespace cairnfield::cli
