/*
 * Reports who the stored session belongs to by asking the authentication service. The credentials
 * are loaded and their expiry checked before anything is sent, so a missing or expired session
 * costs no request. Each refusal handled here logs its reason, sets the status to 1 and returns.
 */
#include "agent/commands/whoami.hpp"

#include <string>

#include "agent/service/api_client.hpp"
#include "agent/service/auth_client.hpp"
#include "agent/state/credentials.hpp"

namespace cairnfield::cli {

namespace asio = boost::asio;

asio::awaitable<void> showWhoami(WhoamiContext context) {
  const log::Logger& logger = context.logger;
  const auto credentials = loadCredentials(context.paths);
  if (!credentials) {
    logger.error("not authenticated. run `cairnfield login` first.");
    context.exitStatus->set(1);
    co_return;
  }
  if (isSessionExpired(credentials->expiresAt)) {
    logger.error("session expired. run `cairnfield login` again.");
    context.exitStatus->set(1);
    co_return;
  }

  const std::string base = auth::authBase(context.settings.authBaseUrl);
  const auth::AuthResult result = co_await auth::getSession(base, credentials->accessToken);
  if (result.error) {
    logger.error("session lookup failed", *result.error);
    context.exitStatus->set(1);
    co_return;
  }
  // A result without data becomes a JSON null, which ends in the same "no active session" branch
  // as an object without a user.
  const Json data = result.data.value_or(nullptr);
  const auto user = data.is_object() ? data.find("user") : data.end();
  if (!data.is_object() || user == data.end() || user->is_null()) {
    logger.error("no active session");
    context.exitStatus->set(1);
    co_return;
  }
  // An absent or null email falls back to the name.
  const auto email = user->is_object() ? user->find("email") : user->end();
  const bool hasEmail = user->is_object() && email != user->end() && !email->is_null();
  logger.info("signed in as " + auth::memberText(*user, hasEmail ? "email" : "name"));
}

}  // namespace cairnfield::cli
