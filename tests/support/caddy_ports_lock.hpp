#pragma once
// Serialises the tests (and benchmarks) that run a real Caddy: its admin endpoint
// 127.0.0.1:2019 and the development port 8080 are fixed, and two Caddy processes can bind
// them at once, so only one test process at a time may run one.

#include "agent/base/unique_fd.hpp"

#include <filesystem>

namespace cairnfield::testing {

// Holds an exclusive lock on a fixed lock file from construction to destruction; construction
// waits while another process holds it.
class CaddyPortsLock {
 public:
  CaddyPortsLock();
  CaddyPortsLock(const CaddyPortsLock&) = delete;
  CaddyPortsLock& operator=(const CaddyPortsLock&) = delete;
  ~CaddyPortsLock();

  // The lock file, the same for every process of the machine.
  static std::filesystem::path lockFile();

 private:
  UniqueFd fd_;
};

}  // namespace cairnfield::testing
