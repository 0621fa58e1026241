#include "agent/commands/login.hpp"

#include <utility>

namespace cairnfield::cli {

boost::asio::awaitable<void> logIn(DeviceLoginContext context) {
  // Made apart from the co_await: g++ 12 destroys an aggregate temporary inside a co_await
  // expression twice.
  boost::asio::awaitable<void> login = deviceLogin(std::move(context));
  co_await std::move(login);
}

}  // namespace cairnfield::cli
