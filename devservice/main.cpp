// cairnfield-devservice: the local deployment service, run until SIGINT or SIGTERM.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "agent/base/describe_error.hpp"
#include "agent/base/files.hpp"
#include "agent/log/console.hpp"
#include "agent/log/logger.hpp"
#include "devservice/dev_service.hpp"
#include "devservice/devservice_options.hpp"
#include "devservice/http_server.hpp"

namespace {

using namespace cairnfield;

std::string urlOf(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return "http://" + host + ":" + std::to_string(endpoint.port());
}

}  // namespace

// Ends with the parser's status when there is nothing to run, with 1 when the setup or the loop
// throws, and with 0 after a signal. Help goes to standard output and a refusal to standard error.
int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const devservice::ParsedCommandLine parsed = devservice::parseDevServiceArguments(arguments);
  if (!parsed.options) {
    (parsed.exitStatus == 0 ? std::cout : std::cerr) << parsed.text << std::flush;
    return parsed.exitStatus;
  }
  const devservice::DevServiceOptions& options = *parsed.options;
  // Nothing of a closed client connection may end the process.
  ::signal(SIGPIPE, SIG_IGN);

  boost::asio::io_context loop;
  log::Console console(loop, log::ConsoleStyle::fromEnvironment({}));
  const log::Logger logger = log::createLogger(console, "devservice");
  try {
    devservice::DevServiceSettings settings;
    settings.stateFile = files::resolvePath(options.stateFile);
    settings.projectsFile = files::resolvePath(options.projectsFile);
    if (!options.releasesDir.empty()) settings.releasesDir = files::resolvePath(options.releasesDir);
    settings.scratchDir = settings.stateFile.parent_path() / "scratch";
    settings.approveAll = options.approveAll;
    settings.deviceInterval = options.deviceInterval;

    // The server needs the service to answer, and the service its address: the service is
    // made once the port is known, before the loop runs.
    std::unique_ptr<devservice::DevService> service;
    // Captures the pointer by reference because it is still null here. `service` is declared
    // before `server`, so the server is destroyed, and thereby stopped, before the service it
    // calls.
    devservice::HttpServer server(loop.get_executor(), options.listen, [&service](devservice::Request request) {
      return service->handle(std::move(request));
    });
    const std::string listening = urlOf(server.endpoint());
    // The default comes from the bound endpoint, not from the option, so with port 0 it names the
    // port that was picked.
    settings.publicUrl = options.publicUrl.empty() ? listening : options.publicUrl;
    service = std::make_unique<devservice::DevService>(loop.get_executor(), settings, logger);

    boost::asio::signal_set signals(loop, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& error, int) {
      // An error means that the wait was cancelled and no signal came.
      if (error) return;
      logger.info("stopping");
      server.stop();
      // Makes run() return at once, even with coroutines still waiting.
      loop.stop();
    });

    std::cout << "cairnfield-devservice listening on " << listening << std::endl;
    logger.info("approval and status pages at " + settings.publicUrl + "/");
    if (settings.approveAll) logger.warn("every device sign-in is approved at once (--approve-all)");
    loop.run();
    // Comes after the loop has returned, when no handler can run any more.
    service->flush();
  } catch (const std::exception& error) {
    logger.error("cairnfield-devservice cannot run", error);
    return 1;
  }
  return 0;
}
