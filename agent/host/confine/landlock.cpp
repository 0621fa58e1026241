/*
 * Wraps the three uses of Landlock's system calls that the agent needs: asking for the ABI
 * version, creating a ruleset and adding rules to it. The masks from fileRightsOf, networkRightsOf
 * and scopesOf say what a ruleset may handle at a given ABI. The constructor then denies all that
 * it handles, the allow methods open parts of it again, and finish() gives the descriptor away, so
 * it comes last.
 */
#include "agent/host/confine/landlock.hpp"

#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

namespace cairnfield::confine {
namespace {

// The kernel's struct landlock_ruleset_attr as of ABI 6; an older kernel takes the longer
// structure as long as the members it does not know are zero.
struct RulesetAttributes {
  std::uint64_t handledAccessFs;
  std::uint64_t handledAccessNet;
  std::uint64_t scoped;
};

// struct landlock_path_beneath_attr.
struct __attribute__((packed)) PathBeneathAttributes {
  // Packed to 12 bytes, the kernel's layout; otherwise the structure would be padded to 16.
  std::uint64_t allowedAccess;
  std::int32_t parentFd;
};

// struct landlock_net_port_attr.
struct NetPortAttributes {
  std::uint64_t allowedAccess;
  // In host byte order, unlike the port of a socket address.
  std::uint64_t port;
};

constexpr unsigned kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;
constexpr int kRuleNetPort = 2;

// Reads errno, so it must directly follow the failed call.
[[noreturn]] void throwKernelError(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

// The rights add up: ABI 1 gives bits 0 to 12, ABI 3 reaches bit 14, and ABI 4 adds none, so it
// equals 3.
std::uint64_t fileRightsOf(int abi) {
  if (abi < 1) return 0;
  std::uint64_t rights = access::kExecute | access::kWriteFile | access::kReadFile | access::kReadDir |
                         access::kRemoveDir | access::kRemoveFile | access::kMakeChar | access::kMakeDir |
                         access::kMakeReg | access::kMakeSock | access::kMakeFifo | access::kMakeBlock |
                         access::kMakeSym;
  if (abi >= 2) rights |= access::kRefer;
  if (abi >= 3) rights |= access::kTruncate;
  if (abi >= 5) rights |= access::kIoctlDev;
  return rights;
}

std::uint64_t networkRightsOf(int abi) { return abi >= 4 ? access::kBindTcp | access::kConnectTcp : 0; }

std::uint64_t scopesOf(int abi) { return abi >= 6 ? access::kScopeAbstractUnixSocket | access::kScopeSignal : 0; }

LandlockSupport probeLandlock() {
  // With this flag, a null structure and size 0, the call returns the version and creates no
  // ruleset.
  const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  if (version > 0) return {.abi = static_cast<int>(version), .unavailableReason = {}};
  switch (errno) {
    case ENOSYS:
      return {.abi = 0, .unavailableReason = "the kernel is built without it"};
    case EOPNOTSUPP:
      return {.abi = 0, .unavailableReason = "the kernel has it turned off (see its lsm= boot parameter)"};
    default:
      return {.abi = 0, .unavailableReason = std::string("the kernel refuses it: ") + std::strerror(errno)};
  }
}

Ruleset::Ruleset(std::uint64_t handledFiles, std::uint64_t handledNetwork, std::uint64_t scoped)
    : handledFiles_(handledFiles), handledNetwork_(handledNetwork) {
  const RulesetAttributes attributes{
      .handledAccessFs = handledFiles, .handledAccessNet = handledNetwork, .scoped = scoped};
  const long fd = ::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0U);
  if (fd < 0) throwKernelError("landlock_create_ruleset");
  fd_.reset(static_cast<int>(fd));
}

void Ruleset::allowBeneath(int fd, std::uint64_t rights, bool isDirectory) {
  // The kernel refuses a rule with rights that the ruleset does not handle, or with directory
  // rights on a file. kReadExecute on a file thus loses kReadDir.
  rights &= handledFiles_;
  if (!isDirectory) rights &= access::kOnFiles;
  // A rule that allows nothing is refused by the kernel, and would change nothing.
  if (rights == 0) return;
  const PathBeneathAttributes rule{.allowedAccess = rights, .parentFd = fd};
  if (::syscall(SYS_landlock_add_rule, fd_.get(), kRulePathBeneath, &rule, 0U) < 0) {
    throwKernelError("landlock_add_rule");
  }
}

void Ruleset::allowPort(std::uint16_t port, std::uint64_t rights) {
  // Below ABI 4 nothing is handled, so the mask becomes 0 and no rule is added.
  rights &= handledNetwork_;
  if (rights == 0) return;
  const NetPortAttributes rule{.allowedAccess = rights, .port = port};
  if (::syscall(SYS_landlock_add_rule, fd_.get(), kRuleNetPort, &rule, 0U) < 0) throwKernelError("landlock_add_rule");
}

// Callable only on an expiring Ruleset, as it moves the descriptor out; the last holder's release
// closes it.
std::shared_ptr<const UniqueFd> Ruleset::finish() && { return std::make_shared<const UniqueFd>(std::move(fd_)); }

}  // namespace cairnfield::confine
