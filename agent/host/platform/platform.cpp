/*
 * Turns what uname(2) reports into the agent's own names, by prefix for Windows-like systems and
 * by an exact table for processors.
 */
#include "agent/host/platform/platform.hpp"

#include "agent/base/text.hpp"

#include <sys/utsname.h>

namespace cairnfield::host {

std::string osName(std::string_view sysname) {
  const std::string lowered = toLowerAscii(sysname);
  // These names carry suffixes, so only their beginning is compared: "MINGW64_NT-10.0" is lowered
  // to "mingw64_nt-10.0" and gives "win32".
  if (lowered.starts_with("windows") || lowered.starts_with("mingw") || lowered.starts_with("msys") ||
      lowered.starts_with("cygwin")) {
    return std::string(kWindows);
  }
  if (lowered == "sunos") return "sunos";
  return lowered;
}

std::string archName(std::string_view machine) {
  struct Rule {
    std::string_view machine;
    std::string_view name;
  };
  static constexpr Rule kRules[] = {
      {"x86_64", "x64"},  {"amd64", "x64"},       {"aarch64", "arm64"},       {"arm64", "arm64"}, {"i386", "ia32"},
      {"i486", "ia32"},   {"i586", "ia32"},       {"i686", "ia32"},           {"x86", "ia32"},    {"armv6l", "arm"},
      {"armv7l", "arm"},  {"armv8l", "arm"},      {"ppc64le", "ppc64"},       {"ppc64", "ppc64"}, {"ppc", "ppc"},
      {"s390x", "s390x"}, {"riscv64", "riscv64"}, {"loongarch64", "loong64"}, {"mips", "mips"},   {"mipsel", "mipsel"},
  };
  for (const Rule& rule : kRules) {
    // The match is exact and, unlike in osName, case counts: "X86_64" would be returned unchanged.
    if (machine == rule.machine) return std::string(rule.name);
  }
  return std::string(machine);
}

Platform currentPlatform() {
  utsname names{};
  // When uname fails, the answer is a fixed linux on x64, so callers never get an empty name.
  if (uname(&names) != 0) return Platform{std::string(kLinux), "x64"};
  return Platform{osName(names.sysname), archName(names.machine)};
}

}  // namespace cairnfield::host
