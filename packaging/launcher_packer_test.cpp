/*
 * Packs small fixture files into a launcher in a temporary directory, then reads the written file
 * back and checks it against the payload table that packLauncher returned. The tests start from
 * the fixture's options, change the fields they need and build on the stub that findLauncherStub
 * locates. Payloads are cut from the image by the offset and length in the table and then
 * decompressed, so a wrong table entry surfaces as wrong content or a failed read.
 */
#include "packaging/launcher_packer.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "launcher/gzip_reader.hpp"
#include "launcher/sha256.hpp"
#include "launcher/tar_reader.hpp"
#include "packaging/js_prelude.hpp"
#include "tests/support/temp_dir.hpp"

namespace cairnfield::packaging {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> readBytes(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), {}};
}

void writeText(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Decompresses in pieces of at most 65536 bytes until a read yields 0. Only the first `got` bytes
// of the buffer are appended, because the rest may still hold data from an earlier read.
std::vector<std::uint8_t> gunzip(std::span<const std::uint8_t> compressed) {
  launcher::GzipReader reader(compressed);
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buffer(1 << 16);
  while (const std::size_t got = reader.read(buffer)) out.insert(out.end(), buffer.begin(), buffer.begin() + got);
  return out;
}

class LauncherPackerTest : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture object, so a test may overwrite the runtime or the
  // launcher without affecting another.
  void SetUp() override {
    writeText(dir_ / "runtime", "#!/bin/sh\necho runtime\n");
    writeText(dir_ / "bundle.mjs", "console.log('app');\n");
  }

  // The output goes into the same directory as the inputs, so listing that one directory is enough
  // to find leftovers of a failed run.
  PackOptions options() const {
    PackOptions options;
    options.runtime = dir_ / "runtime";
    options.bundle = dir_ / "bundle.mjs";
    options.output = dir_ / "launcher";
    return options;
  }

  // The decompressed content of one payload of the packed launcher.
  std::vector<std::uint8_t> payload(const launcher::PayloadLocation& location) const {
    // The span passed on points into `image`, which therefore has to stay alive until gunzip has
    // copied the content out.
    const auto image = readBytes(dir_ / "launcher");
    return gunzip(std::span(image).subspan(location.offset, location.length));
  }

  cairnfield::testing::TempDir dir_;
};

TEST_F(LauncherPackerTest, AppendsThePayloadsAndTheirDigestsToTheStub) {
  PackOptions packOptions = options();
  packOptions.jsPrelude = true;
  fs::create_directory(dir_ / "libs");
  writeText(dir_ / "libs" / "libdemo.so", "demo");
  packOptions.libsDir = dir_ / "libs";
  const auto table = packLauncher(packOptions, findLauncherStub());

  const auto image = readBytes(dir_ / "launcher");
  const auto stub = readBytes(findLauncherStub());
  // Stops the test here if the image is too short, because the three-iterator std::equal below
  // reads as many bytes from the image as the stub has.
  ASSERT_GT(image.size(), stub.size());
  EXPECT_TRUE(std::equal(stub.begin(), stub.end(), image.begin())) << "the stub comes first, unchanged";
  // The trailer occupies the last kPayloadTrailerSize bytes of the file, and decoding it must give
  // the same table that the packer returned.
  EXPECT_EQ(launcher::decodePayloadTrailer(std::span(image).subspan(image.size() - launcher::kPayloadTrailerSize),
                                           image.size()),
            table);
  // The runtime payload starts directly after the stub, with no padding between them.
  EXPECT_EQ(table.runtime.offset, stub.size());

  const auto runtime = payload(table.runtime);
  EXPECT_EQ(runtime, readBytes(dir_ / "runtime"));
  // The digest is taken over the decompressed content, not over the gzip data stored in the
  // launcher.
  EXPECT_EQ(table.runtime.expectedDigest, launcher::sha256Hex(runtime));
  const auto bundle = payload(table.bundle);
  EXPECT_EQ(std::string(bundle.begin(), bundle.end()), std::string(kJsPrelude) + "console.log('app');\n");
  EXPECT_EQ(table.bundle.expectedDigest, launcher::sha256Hex(bundle)) << "the digest covers the prelude";
  const auto libs = payload(table.libs);
  EXPECT_EQ(table.libs.expectedDigest, launcher::sha256Hex(libs));
  launcher::TarReader reader(libs);
  const auto entry = reader.next();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->name, "libdemo.so");

  struct stat status {};
  ASSERT_EQ(::stat((dir_ / "launcher").c_str(), &status), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the check also
  // requires those to be clear.
  EXPECT_EQ(status.st_mode & 07777, 0755u);
}

TEST_F(LauncherPackerTest, RecordsGivenDigestsAndTakesATarFileAsItIs) {
  PackOptions packOptions = options();
  // Made-up digests that do not match the contents: packing must record them as given, without
  // comparing them and without changing the upper-case letters.
  packOptions.runtimeDigest = std::string(64, 'A');
  packOptions.bundleDigest = std::string(64, 'b');
  packOptions.libsDigest = std::string(64, 'c');
  // Content that no tar parser would accept shows that the packer copies the file without
  // interpreting it.
  writeText(dir_ / "libs.tar", "not even a tar file");
  packOptions.libsTar = dir_ / "libs.tar";
  const auto table = packLauncher(packOptions, findLauncherStub());
  EXPECT_EQ(table.runtime.expectedDigest, std::string(64, 'A'));
  EXPECT_EQ(table.bundle.expectedDigest, std::string(64, 'b'));
  EXPECT_EQ(table.libs.expectedDigest, std::string(64, 'c'));
  EXPECT_EQ(payload(table.libs), readBytes(dir_ / "libs.tar"));
  const auto bundle = payload(table.bundle);
  EXPECT_EQ(std::string(bundle.begin(), bundle.end()), "console.log('app');\n") << "no prelude unless asked";
}

TEST_F(LauncherPackerTest, StoresTheRuntimeUncompressedAtLevelZero) {
  std::string runtime;
  // 20000 lines of 18 bytes make 360000 bytes, so the compressed payload has to stay below 36000.
  for (int i = 0; i < 20000; ++i) runtime += "compressible line\n";
  writeText(dir_ / "runtime", runtime);
  PackOptions packOptions = options();
  const auto compressed = packLauncher(packOptions, findLauncherStub());
  packOptions.runtimeLevel = 0;
  // This second run replaces the launcher of the first, so from here on only the `stored` table
  // fits the file on disk.
  const auto stored = packLauncher(packOptions, findLauncherStub());
  EXPECT_LT(compressed.runtime.length, runtime.size() / 10);
  // Stored data comes out longer than the input, since the gzip header, trailer and block headers
  // are added to it.
  EXPECT_GT(stored.runtime.length, runtime.size());
  const auto content = payload(stored.runtime);
  EXPECT_EQ(std::string(content.begin(), content.end()), runtime);
  EXPECT_EQ(stored.runtime.expectedDigest, compressed.runtime.expectedDigest);
}

TEST_F(LauncherPackerTest, LeavesNoOutputWhenAnInputIsMissing) {
  // Stands in for a launcher from an earlier run, which both failing calls below must leave
  // untouched.
  writeText(dir_ / "launcher", "previous launcher");
  PackOptions packOptions = options();
  packOptions.bundle = dir_ / "missing.mjs";
  EXPECT_THROW(packLauncher(packOptions, findLauncherStub()), std::runtime_error);
  // Starting from fresh options restores the valid bundle, so the second failure can only come
  // from the missing library directory.
  packOptions = options();
  packOptions.libsDir = dir_ / "missing-libs";
  EXPECT_THROW(packLauncher(packOptions, findLauncherStub()), std::exception);
  const auto left = readBytes(dir_ / "launcher");
  EXPECT_EQ(std::string(left.begin(), left.end()), "previous launcher");
  // Comparing the full list of names also catches a temporary file left behind. It is sorted first
  // because directory iteration has no defined order.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"bundle.mjs", "launcher", "runtime"}));
}

}  // namespace
}  // namespace cairnfield::packaging
