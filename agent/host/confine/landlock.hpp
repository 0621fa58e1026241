#pragma once
// The kernel's Landlock interface as the agent uses it: which ABI version the running kernel
// offers, the access rights each version knows, and a ruleset built rule by rule in the agent,
// whose descriptor a child enforces on itself (exec::ChildRestrictions). Debian 12's
// <linux/landlock.h> predates the network rules, the scopes and the later file rights, so they
// are defined here, with the layouts the kernel reads.

#include "agent/base/unique_fd.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace cairnfield::confine {

// Landlock's access rights and scopes, as bits of the kernel's masks.
namespace access {

// ABI 1: files and directories.
inline constexpr std::uint64_t kExecute = 1ULL << 0;
inline constexpr std::uint64_t kWriteFile = 1ULL << 1;
inline constexpr std::uint64_t kReadFile = 1ULL << 2;
inline constexpr std::uint64_t kReadDir = 1ULL << 3;
inline constexpr std::uint64_t kRemoveDir = 1ULL << 4;
inline constexpr std::uint64_t kRemoveFile = 1ULL << 5;
inline constexpr std::uint64_t kMakeChar = 1ULL << 6;
inline constexpr std::uint64_t kMakeDir = 1ULL << 7;
inline constexpr std::uint64_t kMakeReg = 1ULL << 8;
inline constexpr std::uint64_t kMakeSock = 1ULL << 9;
inline constexpr std::uint64_t kMakeFifo = 1ULL << 10;
inline constexpr std::uint64_t kMakeBlock = 1ULL << 11;
inline constexpr std::uint64_t kMakeSym = 1ULL << 12;
// ABI 2: linking and renaming across directories (refused everywhere before it).
inline constexpr std::uint64_t kRefer = 1ULL << 13;
// ABI 3: truncating a file (always allowed before it).
inline constexpr std::uint64_t kTruncate = 1ULL << 14;
// ABI 5: ioctl on character and block devices.
inline constexpr std::uint64_t kIoctlDev = 1ULL << 15;

// ABI 4: TCP ports.
inline constexpr std::uint64_t kBindTcp = 1ULL << 0;
inline constexpr std::uint64_t kConnectTcp = 1ULL << 1;

// ABI 6: scopes, which shut the confined processes off from everything outside their domain.
inline constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
inline constexpr std::uint64_t kScopeSignal = 1ULL << 1;

// Every right over files and directories up to ABI 5.
inline constexpr std::uint64_t kAllFiles = (1ULL << 16) - 1;
// The rights that a rule on a file (not a directory) may hold.
inline constexpr std::uint64_t kOnFiles = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;
// Reading and running, with directory listings.
inline constexpr std::uint64_t kReadExecute = kExecute | kReadFile | kReadDir;

}  // namespace access

// The file rights that ABI `abi` knows; nothing for 0.
std::uint64_t fileRightsOf(int abi);
// The network rights that ABI `abi` knows (from 4 on).
std::uint64_t networkRightsOf(int abi);
// The scopes that ABI `abi` knows (from 6 on).
std::uint64_t scopesOf(int abi);

// What the running kernel offers.
struct LandlockSupport {
  // The ABI version; 0 when the kernel offers none.
  int abi = 0;
  // Why it offers none, such as "the kernel is built without it"; empty otherwise.
  std::string unavailableReason;
};

// Asks the running kernel for its Landlock ABI version.
LandlockSupport probeLandlock();

// A Landlock ruleset being built: what it handles (everything else stays allowed), and the rules
// that allow some of that again.
class Ruleset {
 public:
  // A ruleset of the kernel that handles these rights and scopes; each mask must hold only what
  // the running ABI knows. Throws std::system_error with the kernel's error.
  Ruleset(std::uint64_t handledFiles, std::uint64_t handledNetwork, std::uint64_t scoped);

  // Allows `rights` beneath the directory, or on the file, that `fd` (an O_PATH descriptor)
  // names; the rights are narrowed to those the ruleset handles, and to the file rights for a file.
  // Throws std::system_error.
  void allowBeneath(int fd, std::uint64_t rights, bool isDirectory);

  // Allows `rights` on TCP port `port`; port 0 stands for a port that the kernel picks. Throws
  // std::system_error.
  void allowPort(std::uint16_t port, std::uint64_t rights);

  // The finished ruleset, to be shared by the starts it serves.
  std::shared_ptr<const UniqueFd> finish() &&;

 private:
  UniqueFd fd_;
  std::uint64_t handledFiles_;
  std::uint64_t handledNetwork_;
};

}  // namespace cairnfield::confine
