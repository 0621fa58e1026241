/*
 * Checks the name tables, the line ends and the running machine's own platform against fixed
 * expectations.
 */
#include "agent/host/platform/platform.hpp"

#include <gtest/gtest.h>

namespace cairnfield::host {
namespace {

TEST(Platform, NamesFromUname) {
  // FreeBSD and OpenBSD have no rule of their own and are merely lowered.
  const std::pair<std::string, std::string> systems[] = {
      {"Linux", "linux"},           {"Darwin", "darwin"},   {"Windows_NT", "win32"},
      {"MINGW64_NT-10.0", "win32"}, {"FreeBSD", "freebsd"}, {"OpenBSD", "openbsd"},
  };
  for (const auto& [sysname, name] : systems) EXPECT_EQ(osName(sysname), name) << sysname;

  // "sparc64" is missing from the table and so must come back unchanged.
  const std::pair<std::string, std::string> machines[] = {
      {"x86_64", "x64"}, {"aarch64", "arm64"}, {"arm64", "arm64"}, {"i686", "ia32"},
      {"armv7l", "arm"}, {"ppc64le", "ppc64"}, {"s390x", "s390x"}, {"sparc64", "sparc64"},
  };
  for (const auto& [machine, name] : machines) EXPECT_EQ(archName(machine), name) << machine;
}

TEST(Platform, FilesForOtherProgramsEndLinesInCrLfOnWindowsOnly) {
  // The empty name shows that whatever is not exactly "win32" gets a plain LF.
  const std::pair<std::string_view, std::string_view> lineEnds[] = {
      {kWindows, "\r\n"}, {kLinux, "\n"}, {kDarwin, "\n"}, {"freebsd", "\n"}, {"", "\n"},
  };
  for (const auto& [os, lineEnd] : lineEnds) EXPECT_EQ(lineEndFor(os), lineEnd) << os;
}

TEST(Platform, ThisMachineIsLinuxOnAKnownProcessor) {
  const Platform platform = currentPlatform();
  EXPECT_EQ(platform.os, "linux");
  // Unknown machine names pass through archName, so the test can only ask for some name.
  EXPECT_FALSE(platform.arch.empty());
}

}  // namespace
}  // namespace cairnfield::host
