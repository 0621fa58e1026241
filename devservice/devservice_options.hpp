#pragma once
// The development service's command line.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace cairnfield::devservice {

struct DevServiceOptions {
  boost::asio::ip::tcp::endpoint listen{boost::asio::ip::make_address("127.0.0.1"), 7780};
  bool allowRemote = false;
  std::filesystem::path stateFile = "cairnfield-devservice/state.json";
  std::filesystem::path projectsFile = "cairnfield-devservice/projects.json";
  std::filesystem::path releasesDir;
  // The address clients reach the service at; by default the listening address.
  std::string publicUrl;
  bool approveAll = false;
  std::chrono::seconds deviceInterval{5};
};

// What the command line asks for: options to run with, or a text to print (help) and the exit
// status to end with.
struct ParsedCommandLine {
  std::optional<DevServiceOptions> options;
  std::string text;
  int exitStatus = 0;
};

// The usage text.
std::string devServiceUsage();

// Reads the arguments after the program name. Unknown options, missing values, a bad address
// and a non-loopback address without --allow-remote give the reason, the usage and status 2.
ParsedCommandLine parseDevServiceArguments(const std::vector<std::string>& arguments);

}  // namespace cairnfield::devservice
