/*
 * Checks the floor comparison at its edges, including the exact message, and the recognition of a
 * postponement from an exception pointer. No disk is queried: the free byte counts are plain
 * numbers.
 */
#include "agent/deploy/disk_floor.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "agent/base/disk_space.hpp"

namespace cairnfield::deploy {
namespace {

constexpr std::uint64_t kMiB = files::kMebibyte;

// An empty message marks a case that must not be postponed; the others compare the message and the
// fields.
TEST(DiskFloorTest, ADeployBelowTheFloorIsPostponedWithTheSpaceItFound) {
  struct Case {
    const char* name;
    std::uint64_t freeBytes;
    std::uint64_t floorMiB;
    const char* message;  // empty: the deploy goes ahead
  };
  // One byte under 1024 MiB divides down to 1023 and is postponed, while exactly 1024 passes. With
  // a floor of 0 even a full disk passes, since 0 >= 0.
  const Case cases[] = {
      {"well above", 5000 * kMiB, 1024, ""},
      {"exactly at the floor", 1024 * kMiB, 1024, ""},
      {"a byte below", 1024 * kMiB - 1, 1024,
       "shop@c0ffee postponed: 1023 MiB free under /home/u/.config/cairnfield, needs 1024 MiB"},
      {"half a MiB counts as none", kMiB / 2, 1024,
       "shop@c0ffee postponed: 0 MiB free under /home/u/.config/cairnfield, needs 1024 MiB"},
      {"a full disk", 0, 16, "shop@c0ffee postponed: 0 MiB free under /home/u/.config/cairnfield, needs 16 MiB"},
      {"no floor", 0, 0, ""},
  };
  for (const Case& each : cases) {
    const auto postponed =
        postponementBelowFloor("shop", "c0ffee", each.freeBytes, each.floorMiB, "/home/u/.config/cairnfield");
    if (std::string(each.message).empty()) {
      EXPECT_FALSE(postponed) << each.name;
      continue;
    }
    // Stops the test here, because the lines below dereference the optional.
    ASSERT_TRUE(postponed) << each.name;
    EXPECT_EQ(std::string(postponed->what()), each.message) << each.name;
    EXPECT_EQ(postponed->freeMiB(), each.freeBytes / kMiB) << each.name;
    EXPECT_EQ(postponed->neededMiB(), each.floorMiB) << each.name;
    EXPECT_EQ(postponed->commitSha(), "c0ffee") << each.name;
  }
}

TEST(DiskFloorTest, APostponementIsKnownAlsoWithACauseNestedInIt) {
  const DeployPostponed postponed("shop", "c0ffee", 3, 16, "/state");
  EXPECT_TRUE(isPostponement(std::make_exception_ptr(postponed)));
  std::exception_ptr withCause;
  try {
    try {
      throw std::runtime_error("Command failed with exit code 1: node build.js");
    } catch (...) {
      // Throws an object of a type derived from DeployPostponed that also carries the command
      // failure as its nested cause.
      std::throw_with_nested(postponed);
    }
  } catch (...) {
    withCause = std::current_exception();
  }
  EXPECT_TRUE(isPostponement(withCause));
  // The text resembles a postponement, but the type decides.
  EXPECT_FALSE(isPostponement(std::make_exception_ptr(std::runtime_error("shop@c0ffee postponed: 3 MiB free"))));
}

}  // namespace
}  // namespace cairnfield::deploy
