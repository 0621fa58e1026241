/*
 * Turns the words of the command line into a set of options, or into a text and an exit status to
 * end with. The parser starts from the default options and overwrites them argument by argument,
 * handing the listening address and the seconds to two converters. Converters and parser refuse
 * input the same way, by throwing std::invalid_argument, and one catch at the end of the parser
 * makes the message, the usage and status 2 of it.
 */
#include "devservice/devservice_options.hpp"

#include <charconv>
#include <stdexcept>

namespace cairnfield::devservice {

namespace {

// Splits at the last colon, so that the colons of an IPv6 address stay with the host: "[::1]:7780"
// gives "[::1]", which then loses its brackets, and port 7780. The host must be a literal address,
// since make_address looks up no names: "localhost:7780" is refused.
boost::asio::ip::tcp::endpoint endpointOf(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("--listen takes HOST:PORT, not " + text);
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string portText = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first character that is no digit without reporting an error, so its
  // end is checked too: "80x" would otherwise pass as 80. The range check keeps the cast below
  // from wrapping, which would turn 65536 into port 0.
  if (portText.empty() || error != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    throw std::invalid_argument("--listen: " + portText + " is not a port");
  }
  // With an error code make_address does not throw its own system_error, which the parser's catch
  // of std::invalid_argument would let through.
  boost::system::error_code addressError;
  const auto address = boost::asio::ip::make_address(host, addressError);
  if (addressError) throw std::invalid_argument("--listen: " + host + " is not an IP address");
  return {address, static_cast<unsigned short>(port)};
}

// Both bounds are allowed, 0 and 3600. A fraction such as "1.5" is refused because the parse ends
// at the point, before the end of the text. `option` serves only the message.
std::chrono::seconds secondsOf(const std::string& option, const std::string& text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 3600) {
    throw std::invalid_argument(option + " takes whole seconds from 0 to 3600, not " + text);
  }
  return std::chrono::seconds(value);
}

}  // namespace

std::string devServiceUsage() {
  return "usage: cairnfield-devservice [options]\n"
         "\n"
         "A local deployment service for cairnfield agents: device sign-in with an approval page,\n"
         "machine registration, heartbeats that assign the projects of a projects file, the\n"
         "projects' Git repositories over smart HTTP, a release mirror and a status page at /.\n"
         "\n"
         "  --listen HOST:PORT     address to listen at (default 127.0.0.1:7780; port 0 picks one)\n"
         "  --allow-remote         allow an address other than loopback\n"
         "  --state FILE           the service's state: machines, sessions, tokens\n"
         "                         (default cairnfield-devservice/state.json)\n"
         "  --projects FILE        the projects to assign, re-read when it changes\n"
         "                         (default cairnfield-devservice/projects.json)\n"
         "  --releases DIR         serve the release mirror in DIR under /releases/\n"
         "  --public-url URL       the address clients use (default http://<listen address>)\n"
         "  --approve-all          approve every device sign-in at once, for unattended runs\n"
         "  --device-interval S    seconds between a device's token polls (default 5)\n"
         "  --help                 this text\n";
}

ParsedCommandLine parseDevServiceArguments(const std::vector<std::string>& arguments) {
  DevServiceOptions options;
  try {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      const std::string& argument = arguments[i];
      // Advances the loop's own index, so that the value is not read again as an option.
      // `argument` still refers to the option's name afterwards, which the messages rely on.
      const auto value = [&]() -> std::string {
        if (i + 1 >= arguments.size()) throw std::invalid_argument(argument + " needs a value");
        return arguments[++i];
      };
      if (argument == "--help" || argument == "-h") {
        // Ends the parse at once: arguments after it are not looked at, while a bad one before it
        // has already thrown.
        return {std::nullopt, devServiceUsage(), 0};
      } else if (argument == "--listen") {
        options.listen = endpointOf(value());
      } else if (argument == "--allow-remote") {
        options.allowRemote = true;
      } else if (argument == "--state") {
        options.stateFile = value();
      } else if (argument == "--projects") {
        options.projectsFile = value();
      } else if (argument == "--releases") {
        options.releasesDir = value();
      } else if (argument == "--public-url") {
        options.publicUrl = value();
        while (options.publicUrl.ends_with('/')) options.publicUrl.pop_back();
        if (!options.publicUrl.starts_with("http://") && !options.publicUrl.starts_with("https://")) {
          throw std::invalid_argument("--public-url takes an http:// or https:// address");
        }
      } else if (argument == "--approve-all") {
        options.approveAll = true;
      } else if (argument == "--device-interval") {
        options.deviceInterval = secondsOf(argument, value());
      } else {
        throw std::invalid_argument("unknown option " + argument);
      }
    }
    if (!options.allowRemote && !options.listen.address().is_loopback()) {
      throw std::invalid_argument("refusing to listen on " + options.listen.address().to_string() +
                                  ", which is not a loopback address; pass --allow-remote to mean it");
    }
  } catch (const std::invalid_argument& error) {
    return {std::nullopt, std::string("cairnfield-devservice: ") + error.what() + "\n\n" + devServiceUsage(), 2};
  }
  return {options, {}, 0};
}

}  // namespace cairnfield::devservice
