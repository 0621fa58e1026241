#pragma once
// Keeps the tests (and benchmarks) that run a real Caddy apart: the development port 8080 is fixed
// (and so is 127.0.0.1:2019, where a test puts a Caddy as earlier agents left it; the agent's own
// admin endpoint is a socket of each agent home), and two Caddy processes cannot both bind it. Where
// the system allows it, every process that links this gets a network of its own from its start,
// with a loopback of its own, and a process namespace of its own, with a /proc of its own, and such
// tests run side by side; elsewhere (or with CAIRNFIELD_TEST_SHARED_NETWORK or
// CAIRNFIELD_TEST_SHARED_PROCESSES set) only one test process at a time may run a whole agent, and
// without a network of its own, only one may run Caddy.

#include "agent/base/unique_fd.hpp"

#include <filesystem>

namespace cairnfield::testing {

// Holds a lock on a fixed lock file from construction to destruction; construction waits while
// another process holds it in a conflicting way. In the machine's network every holder excludes
// every other. In a network of its own a fixture's holder shares the lock with other fixtures; a
// whole agent shares it too when it also has a process namespace of its own, and otherwise
// excludes them all: an agent stops every tagged process it sees that it does not track, other
// tests' applications included. The README's demo, which runs in the machine's network and
// namespaces, always excludes every other holder.
class CaddyPortsLock {
 public:
  enum class Holder {
    // Runs Caddy and applications through the agent's parts, each narrowed to its own projects.
    fixture,
    // Runs a whole agent process (the daemon, the demo).
    wholeAgent,
  };

  explicit CaddyPortsLock(Holder holder = Holder::fixture);
  CaddyPortsLock(const CaddyPortsLock&) = delete;
  CaddyPortsLock& operator=(const CaddyPortsLock&) = delete;
  ~CaddyPortsLock();

  // The lock file, the same for every process of the machine.
  static std::filesystem::path lockFile();
  // Whether this process runs in a network of its own.
  static bool privateNetwork();
  // Whether this process runs in a process namespace of its own, with a /proc of its own.
  static bool privateProcesses();

 private:
  UniqueFd fd_;
};

}  // namespace cairnfield::testing
