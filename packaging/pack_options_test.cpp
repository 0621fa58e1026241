/*
 * Feeds argument lists to parsePackOptions and checks the resulting fields or the exact text of
 * the UsageError. Accepted lines cover both ways of giving a value, the defaults and the early
 * return for help. Rejected ones sit in a table that a single loop works through.
 */
#include "packaging/pack_options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cairnfield::packaging {
namespace {

const std::string kDigest(64, 'a');

TEST(PackOptions, ParsesTheFullCommandLine) {
  // Mixes values given as the next argument with values after "=", since both forms have to end in
  // the same fields.
  const PackOptions options = parsePackOptions({"--runtime", "node", "--bundle=app.mjs", "--libs", "libs",
                                                "--js-prelude", "--output", "out", "--runtime-digest", kDigest,
                                                "--bundle-digest", std::string(64, 'F'), "--libs-digest=" + kDigest});
  EXPECT_EQ(options.runtime, "node");
  EXPECT_EQ(options.bundle, "app.mjs");
  EXPECT_EQ(options.libsDir, std::filesystem::path("libs"));
  EXPECT_FALSE(options.libsTar);
  EXPECT_TRUE(options.jsPrelude);
  EXPECT_EQ(options.output, "out");
  EXPECT_EQ(options.runtimeDigest, kDigest);
  // Upper-case hexadecimal digits are accepted and kept as they were typed.
  EXPECT_EQ(options.bundleDigest, std::string(64, 'F'));
  EXPECT_EQ(options.libsDigest, kDigest);
  EXPECT_EQ(options.runtimeLevel, 6) << "zlib's default";
  // Zero is the lowest level and differs from the default, so the test can tell a parsed value
  // from an untouched field.
  EXPECT_EQ(parsePackOptions({"--runtime", "r", "--bundle", "b", "--output", "o", "--runtime-level", "0"}).runtimeLevel,
            0);

  // The required options come in another order here, and whatever was not given must keep its
  // default.
  const PackOptions minimal = parsePackOptions({"--output", "o", "--bundle", "b", "--runtime", "r", "--libs-tar", "t"});
  EXPECT_EQ(minimal.libsTar, std::filesystem::path("t"));
  EXPECT_FALSE(minimal.jsPrelude || minimal.runtimeDigest || minimal.bundleDigest || minimal.libsDigest);
  // The bundle and the output are missing, yet nothing is thrown, because help returns before the
  // required options are checked.
  EXPECT_TRUE(parsePackOptions({"--runtime", "r", "--help"}).help);
}

TEST(PackOptions, RejectsUnusableCommandLines) {
  const std::vector<std::string> base{"--runtime", "r", "--bundle", "b", "--output", "o"};
  // Puts the extra arguments after a complete set of required ones, so an error can only come from
  // what was added.
  const auto with = [&base](std::vector<std::string> extra) {
    auto all = base;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // The first three rows each leave out one required option; the others add one mistake to a valid
  // line. "--bundle-digest" has to come last to lack a value, since it would otherwise take the
  // next argument. The digest of 63 letters and a "g" has the right length, so only the character
  // check can reject it.
  const std::vector<Case> cases = {
      {{"--bundle", "b", "--output", "o"}, "--runtime is required"},
      {{"--runtime", "r", "--output", "o"}, "--bundle is required"},
      {{"--runtime", "r", "--bundle", "b"}, "--output is required"},
      {with({"--libs", "d", "--libs-tar", "t"}), "--libs and --libs-tar exclude each other"},
      {with({"--runtime", "again"}), "--runtime is given twice"},
      {with({"--js-prelude", "--js-prelude"}), "--js-prelude is given twice"},
      {with({"--runtime-digest", "abc"}), "--runtime-digest must be 64 hexadecimal characters"},
      {with({"--libs-digest", std::string(63, 'a') + "g"}), "--libs-digest must be 64 hexadecimal characters"},
      {with({"--compress"}), "unknown argument --compress"},
      {with({"stray"}), "unknown argument stray"},
      {with({"--bundle-digest"}), "--bundle-digest needs a value"},
      {with({"--libs="}), "--libs needs a value"},
      {with({"--runtime-level", "10"}), "--runtime-level must be a digit from 0 to 9"},
      {with({"--runtime-level", "fast"}), "--runtime-level must be a digit from 0 to 9"},
  };
  for (const Case& c : cases) {
    try {
      parsePackOptions(c.arguments);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << c.message << ": accepted";
    } catch (const UsageError& error) {
      // Comparing the whole text also shows that the intended check rejected the line and not an
      // earlier one.
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace cairnfield::packaging
