// cairnfield-agent <bundle> [arguments...]: the agent's composition root. It reads the settings
// bundle, chooses what the command line asks for and runs it on one event loop. Started as
// `cairnfield-agent --log-writer ...` it is a log writer (log_writer.hpp) instead.

#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/process_exit.hpp"
#include "agent/base/version.hpp"
#include "agent/commands/agent_services.hpp"
#include "agent/commands/command_line.hpp"
#include "agent/commands/daemon.hpp"
#include "agent/commands/help_text.hpp"
#include "agent/commands/login.hpp"
#include "agent/commands/logs.hpp"
#include "agent/commands/setup.hpp"
#include "agent/commands/status.hpp"
#include "agent/commands/whoami.hpp"
#include "agent/host/processes/log_writer.hpp"
#include "agent/log/console.hpp"
#include "agent/log/logger.hpp"
#include "agent/state/build_settings.hpp"
#include "agent/state/state_paths.hpp"

namespace {

using namespace cairnfield;

// Writes the whole text; false when the descriptor takes no more (a reader that went away).
bool writeAll(int fd, std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Flushes the console streams and ends the process with `status` at once: no static
// destructors run under coroutines that are still alive; quick-exit handlers (removal of
// temporary files of writes under way) still do.
[[noreturn]] void endProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::quick_exit(status);
}

// A handler that failed with an error it does not handle itself: the running command's help,
// an empty line and the error on standard error, status 1. A fatal error was logged where it
// arose; it ends the process with its status and nothing more.
auto reportFailure(cli::Command command) {
  return [command](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const FatalError& fatal) {
      endProcess(fatal.status());
    } catch (...) {
    }
    writeAll(STDERR_FILENO, cli::failureReport(command, error, cli::helpWidth()) + "\n");
    endProcess(1);
  };
}

}  // namespace

int main(int argc, char** argv) {
  // The log writer that the agent starts for an application's or a build's output: its own small
  // process, before any settings are read.
  if (argc >= 2 && argv[1] == processes::kLogWriterFlag) {
    return processes::logWriterMain(std::vector<std::string>(argv + 2, argv + argc));
  }
  // A closed console pipe must not end the agent; writes then simply fail.
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    writeAll(STDERR_FILENO, "usage: cairnfield-agent <bundle> [arguments...]\n");
    return 1;
  }

  BuildSettings settings;
  try {
    settings = loadBuildSettings(argv[1]);
  } catch (const std::exception& error) {
    writeAll(STDERR_FILENO, std::string(error.what()) + "\n");
    return 1;
  }

  const std::vector<std::string> arguments(argv + 2, argv + argc);
  const cli::Outcome outcome = cli::dispatch(arguments, kVersion, cli::helpWidth());
  if (outcome.kind != cli::Outcome::run) {
    writeAll(STDOUT_FILENO, outcome.text);
    return 0;
  }

  boost::asio::io_context loop;
  log::Console console(loop, log::ConsoleStyle::fromEnvironment(arguments));
  const log::Logger mainLogger = log::createLogger(console, "cairnfield");
  ExitStatus exitStatus;

  const StatePaths paths = StatePaths::forCurrentUser();
  const log::Logger commandLogger = log::createLogger(console, "cli");
  cli::AgentServices services(loop.get_executor(), settings, paths, mainLogger, commandLogger, endProcess);

  // SIGINT and SIGTERM (the launcher relays them) end the agent at once: the daemon with status 0,
  // as that is how it is meant to stop; a command cut short with 128 plus the signal's number. The
  // applications and the web server run detached and stay; the next daemon reclaims them.
  boost::asio::signal_set stopSignals(loop, SIGINT, SIGTERM);
  stopSignals.async_wait([&](const boost::system::error_code& error, int signal) {
    if (error) return;
    services.heartbeat.stop();
    if (outcome.command != cli::Command::daemon) endProcess(128 + signal);
    mainLogger.info("daemon stopped; the applications and the web server keep running");
    endProcess(0);
  });

  switch (outcome.command) {
    case cli::Command::whoami: {
      cli::WhoamiContext context{settings, paths, commandLogger, &exitStatus};
      boost::asio::co_spawn(loop, cli::showWhoami(std::move(context)),
                            [&, report = reportFailure(outcome.command)](std::exception_ptr error) {
                              stopSignals.cancel();
                              report(error);
                            });
      break;
    }
    case cli::Command::setup:
      boost::asio::co_spawn(loop, cli::setupMachine(services),
                            [&, report = reportFailure(outcome.command)](std::exception_ptr error) {
                              stopSignals.cancel();
                              report(error);
                            });
      break;
    case cli::Command::login: {
      cli::DeviceLoginContext context{settings, paths, commandLogger};
      boost::asio::co_spawn(loop, cli::logIn(std::move(context)),
                            [&, report = reportFailure(outcome.command)](std::exception_ptr error) {
                              stopSignals.cancel();
                              report(error);
                            });
      break;
    }
    case cli::Command::status: {
      const cli::StatusContext context{paths, console.style(), commandLogger,
                                       cli::splitArguments(outcome.arguments).has("--json")};
      // On the loop, which runs the logger's timers.
      boost::asio::post(loop, [&, context] {
        stopSignals.cancel();
        exitStatus.set(cli::showStatus(context, std::cout));
        std::cout.flush();
      });
      break;
    }
    case cli::Command::logs: {
      cli::LogsRequest request{paths, commandLogger, &exitStatus, outcome.arguments,
                               [](std::string_view text) { return writeAll(STDOUT_FILENO, text); }};
      boost::asio::co_spawn(loop, cli::showLogs(std::move(request)),
                            [&, report = reportFailure(outcome.command)](std::exception_ptr error) {
                              stopSignals.cancel();
                              report(error);
                            });
      break;
    }
    case cli::Command::daemon:
      // The daemon lives on in the heartbeat loop after runDaemon has returned.
      boost::asio::co_spawn(loop, cli::runDaemon(services), reportFailure(outcome.command));
      break;
  }

  loop.run();
  return exitStatus.value();
}
