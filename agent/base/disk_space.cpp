/*
 * Reads the free space of a file system and decides whether a failure comes from a full disk or
 * quota. An exception pointer is rethrown to reach the error inside; its code, its message and
 * then its nested cause are checked in turn, and the first match settles it.
 */
#include "agent/base/disk_space.hpp"

#include "agent/base/files.hpp"
#include "agent/base/text.hpp"

#include <sys/statvfs.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>

namespace cairnfield::files {

namespace {

bool namesLackOfSpace(std::string_view message) {
  // In lower case, because the message is lowered before the search.
  constexpr std::array<std::string_view, 4> kSayings = {"no space left on device", "enospc", "disk quota exceeded",
                                                        "edquot"};
  const std::string lower = toLowerAscii(message);
  for (std::string_view saying : kSayings) {
    if (lower.find(saying) != std::string::npos) return true;
  }
  return false;
}

bool isOutOfSpace(const std::exception& error) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    const std::error_code code = system->code();
    // An error number has this meaning only in these two categories; another category may use the
    // same value otherwise.
    if ((code.category() == std::generic_category() || code.category() == std::system_category()) &&
        (code.value() == ENOSPC || code.value() == EDQUOT)) {
      return true;
    }
  }
  if (namesLackOfSpace(error.what())) return true;
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    return isOutOfSpace(cause);
  } catch (...) {
  }
  return false;
}

}  // namespace

std::uint64_t freeBytes(const std::filesystem::path& path) {
  struct statvfs status {};
  if (::statvfs(path.c_str(), &status) != 0) throwSystemError("cannot ask the file system of", path);
  // Both factors are widened first, so the product is formed in 64 bits: 2048 blocks of 4096 bytes
  // give 8388608.
  return static_cast<std::uint64_t>(status.f_bavail) * static_cast<std::uint64_t>(status.f_frsize);
}

bool isOutOfSpace(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return isOutOfSpace(error);
  } catch (...) {
  }
  return false;
}

}  // namespace cairnfield::files
