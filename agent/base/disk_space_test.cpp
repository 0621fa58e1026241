/*
 * Checks which failures count as a lack of space, by code, by message and through nested causes,
 * and that the free bytes reported follow a small file system as it fills. The first test walks a
 * table of ready-made failures; the second needs a tmpfs of its own and is skipped where it is
 * refused.
 */
#include "agent/base/disk_space.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "tests/support/private_tmpfs.hpp"
#include "tests/support/temp_dir.hpp"

namespace cairnfield::files {
namespace {

namespace fs = std::filesystem;

template <class Error>
std::exception_ptr errorOf(Error error) {
  return std::make_exception_ptr(std::move(error));
}

// `outer` with `inner` nested in it as its cause.
std::exception_ptr nested(std::exception_ptr inner, const std::string& outer) {
  try {
    try {
      std::rethrow_exception(inner);
    } catch (...) {
      // throw_with_nested captures the exception being handled, so it has to run inside this
      // handler for `inner` to become the cause.
      std::throw_with_nested(std::runtime_error(outer));
    }
  } catch (...) {
    return std::current_exception();
  }
}

TEST(DiskSpaceTest, TellsAFailureForLackOfSpaceAlsoDeepInItsCauses) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
    bool outOfSpace;
  };
  // A filesystem_error is also a system_error, so this one is recognised by its code; its message
  // need not match.
  const auto noSpace = errorOf(fs::filesystem_error("cannot write temporary file", fs::path("/state/x"),
                                                    std::error_code(ENOSPC, std::generic_category())));
  // The row nested two deep is found on the third error: "deploy failed" and "cannot store" match
  // nothing, then the ENOSPC code does.
  const Case cases[] = {
      {"a write without room", noSpace, true},
      {"over quota", errorOf(std::system_error(EDQUOT, std::system_category(), "write")), true},
      {"nested two deep", nested(nested(noSpace, "cannot store"), "deploy failed"), true},
      {"a script's output",
       errorOf(std::runtime_error("Command failed with exit code 1: node build.js\n\nError: ENOSPC: no space left "
                                  "on device, write")),
       true},
      {"git's words", errorOf(std::runtime_error("fatal: write error: No space left on device")), true},
      {"another system error", errorOf(std::system_error(EACCES, std::generic_category(), "open")), false},
      {"another error with a cause", nested(errorOf(std::runtime_error("exit code 3")), "build failed"), false},
      {"nothing", nullptr, false},
  };
  for (const Case& each : cases) EXPECT_EQ(isOutOfSpace(each.failure), each.outOfSpace) << each.name;
}

TEST(DiskSpaceTest, FreeBytesFollowTheFileSystemUnderThePath) {
  testing::TempDir dir;
  testing::PrivateTmpfs disk(dir / "disk", 8 * kMebibyte);
  if (disk.refusal()) GTEST_SKIP() << "no tmpfs of its own here: " << *disk.refusal();
  EXPECT_EQ(freeBytes(dir / "disk"), 8 * kMebibyte);
  testing::fillUntilFree(dir / "disk" / "filler", 3 * kMebibyte);
  EXPECT_EQ(freeBytes(dir / "disk"), 3 * kMebibyte);
  // A full file system is an answer of zero, not an error; the exception is for a path that cannot
  // be asked.
  testing::fillUntilFree(dir / "disk" / "filler", 0);
  EXPECT_EQ(freeBytes(dir / "disk"), 0u);
  EXPECT_THROW(freeBytes(dir / "missing"), fs::filesystem_error);
}

}  // namespace
}  // namespace cairnfield::files
