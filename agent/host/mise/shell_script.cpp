#include "agent/host/mise/shell_script.hpp"

#include "agent/base/cancel_signal.hpp"
#include "agent/base/files.hpp"
#include "agent/base/text.hpp"
#include "agent/exec/command_runner.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>

namespace cairnfield::mise {
namespace asio = boost::asio;

bool isBlankScript(std::string_view text) { return trimmed(text).empty(); }

asio::awaitable<void> runShellScript(ShellScript run) {
  if (isBlankScript(run.script)) co_return;
  files::ensureFile(run.logFile);

  CancelSignal cancel;
  auto fired = std::make_shared<bool>(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(run.timeout));
  timer.async_wait([cancel, fired](const boost::system::error_code& error) mutable {
    if (error) return;
    *fired = true;
    cancel.cancel();
  });

  exec::RunOptions options;
  options.cwd = run.cwd;
  options.env = processes::mergeEnv(run.env);
  options.extendEnv = false;
  options.input = exec::RunOptions::Input::null;
  options.output = exec::RunOptions::Output::appendToFile;
  options.logFile = run.logFile;
  options.cancel = cancel;

  std::exception_ptr failure;
  try {
    co_await exec::runShell(run.script, options);
  } catch (...) {
    failure = std::current_exception();
  }
  timer.cancel();
  if (!failure) co_return;
  if (*fired) {
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      std::throw_with_nested(
          std::runtime_error(run.script + " failed to complete within " + std::to_string(run.timeout) + "s"));
    }
  }
  std::rethrow_exception(failure);
}

}  // namespace cairnfield::mise
