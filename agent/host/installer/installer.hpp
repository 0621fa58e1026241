#pragma once
// Installs a program that the agent keeps in its state directory (the web server, the tool
// manager): unless its binary is already in place, downloads the release archive with progress
// lines, checks it against the published checksum list, unpacks it and makes the binary
// executable. Installs of the same binary never overlap.

#include "agent/base/keyed_runner.hpp"
#include "agent/log/logger.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>

namespace cairnfield::installer {

// What to install, and from where.
struct InstallRequest {
  InstallRequest() = default;

  // Address of the release archive.
  std::string archiveUrl;
  // File name of the archive as the checksum list names it.
  std::string asset;
  // Absolute path of the program's executable once unpacked; its presence marks the install.
  std::filesystem::path binaryPath;
  // "sha256" or "sha512": the hash of the checksum list.
  std::string checksumAlgo;
  // Address of the checksum list.
  std::string checksumUrl;
  // Absolute directory into which the archive is downloaded and unpacked.
  std::filesystem::path installDir;
  // Program name and version for log lines, such as "caddy 2.11.9".
  std::string label;
};

// The installer of one agent process: it owns the runner that keeps installs of one binary in
// sequence. Lives as long as the agent, on its event loop.
class Installer {
 public:
  Installer(boost::asio::any_io_executor executor, log::Logger logger);

  // Returns `binaryPath` once the program is in place, installing it first when it is missing;
  // a failure is logged as "<label> install failed" and rethrown.
  boost::asio::awaitable<std::filesystem::path> installBinary(InstallRequest request);

 private:
  boost::asio::awaitable<std::filesystem::path> install(InstallRequest request);

  KeyedRunner runner_;
  log::Logger logger_;
};

}  // namespace cairnfield::installer
