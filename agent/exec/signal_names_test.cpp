/*
 * Checks names and descriptions for chosen signals, then makes sure that no standard signal falls
 * through to the generic texts.
 */
#include "agent/exec/signal_names.hpp"

#include <gtest/gtest.h>

#include <signal.h>

namespace cairnfield::exec {
namespace {

TEST(SignalNames, NamesAndDescriptions) {
  struct Case {
    int signal;
    std::string name;
    std::string description;
  };
  // The real-time rows sit on both sides of the point where counting switches from SIGRTMIN to
  // SIGRTMAX, and at both ends, where no offset is written.
  const Case cases[] = {
      {SIGTERM, "SIGTERM", "Termination"},
      {SIGKILL, "SIGKILL", "Forced termination"},
      {SIGINT, "SIGINT", "User interruption with CTRL-C"},
      {SIGQUIT, "SIGQUIT", "User interruption with CTRL-\\"},
      {SIGSYS, "SIGSYS", "Invalid system call"},
      {SIGRTMIN, "SIGRTMIN", "Application-specific signal (realtime)"},
      {SIGRTMIN + 15, "SIGRTMIN+15", "Application-specific signal (realtime)"},
      {SIGRTMAX - 14, "SIGRTMAX-14", "Application-specific signal (realtime)"},
      {SIGRTMAX, "SIGRTMAX", "Application-specific signal (realtime)"},
      {99, "SIG99", "Unknown signal"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(signalName(c.signal), c.name) << c.signal;
    EXPECT_EQ(signalDescription(c.signal), c.description) << c.signal;
  }
  // Every standard signal has a name and a description of its own.
  for (int signal = 1; signal < 32; ++signal) {
    // The fallback name is rebuilt here, so a signal missing from the table is caught by its
    // number.
    EXPECT_NE(signalName(signal), "SIG" + std::to_string(signal)) << signal;
    EXPECT_NE(signalDescription(signal), "Unknown signal") << signal;
  }
}

}  // namespace
}  // namespace cairnfield::exec
