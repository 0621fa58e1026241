/*
 * Runs gunzipToFile on streams made in memory and looks at what it leaves on disk: content,
 * permission bits, digest, and the state after a failure. Each test unpacks into an
 * UnpackDirectory made under its own temporary directory, so fixed names such as node.exe do not
 * clash between tests.
 */
#include "launcher/gunzip_to_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "launcher/gzip_reader.hpp"
#include "launcher/sha256.hpp"
#include "tests/support/launcher_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace cairnfield::launcher {
namespace {

using testing::bytesOf;
using testing::gzipOf;

// Joins the numbers 0 to 199999 with commas, 1,288,890 bytes in all, so that the content takes
// many 64 KB pieces to write rather than one.
std::string bigContent() {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += std::to_string(i) + ",";
  return text;
}

TEST(GunzipToFile, WritesTheContentWithTheModeAndReturnsItsDigest) {
  cairnfield::testing::TempDir parent;
  UnpackDirectory directory(parent.path().string());
  const std::string content = bigContent();
  ::umask(0077);  // the mode is exact whatever the umask
  // Under a umask of 0077 the create alone would give 0700; the expected 0750 depends on the later
  // fchmod. The temporary stream lives until the call returns, which is as long as the reader
  // needs it.
  const UnpackedFile written = gunzipToFile(gzipOf(content), directory, "node.exe", 0750);
  ::umask(0022);
  EXPECT_EQ(written.path, directory.path() + "/node.exe");
  EXPECT_EQ(written.digest, sha256Hex(bytesOf(content)));
  EXPECT_EQ(testing::readFile(written.path), bytesOf(content));
  EXPECT_EQ(testing::modeOf(written.path), 0750u);
}

TEST(GunzipToFile, ReportsTheDigestInLowerCaseHex) {
  cairnfield::testing::TempDir parent;
  UnpackDirectory directory(parent.path().string());
  // The expected digests are the well-known SHA-256 values of "abc" and of no bytes, so this does
  // not lean on the project's own hash as the test above does.
  EXPECT_EQ(gunzipToFile(gzipOf("abc"), directory, "bundle.js", 0600).digest,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Empty content still makes a file: the first read returns 0, which ends the loop after an empty
  // write and hash update.
  EXPECT_EQ(gunzipToFile(gzipOf(""), directory, "empty", 0600).digest,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(GunzipToFile, NeverWritesThroughAnExistingNameOrPlantedLink) {
  cairnfield::testing::TempDir parent;
  UnpackDirectory directory(parent.path().string());
  // Three ways a name can be taken: a link to an existing file, a link to nothing, and a regular
  // file. An exclusive create has to refuse them all with file_exists.
  const std::filesystem::path outside = parent / "outside";
  testing::writeFile(outside, "precious");
  std::filesystem::create_symlink(outside, std::filesystem::path(directory.path()) / "node.exe");
  std::filesystem::create_symlink(parent / "dangling", std::filesystem::path(directory.path()) / "bundle.js");
  testing::writeFile(std::filesystem::path(directory.path()) / "lib.so", "already here");
  for (const char* name : {"node.exe", "bundle.js", "lib.so"}) {
    try {
      gunzipToFile(gzipOf("payload"), directory, name, 0700);
      ADD_FAILURE() << name << " was written";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::errc::file_exists) << name;
      // Position 0 means the message starts with this text; std::system_error adds the error's
      // description after it.
      EXPECT_EQ(std::string(error.what()).find("open " + directory.path() + "/" + name), 0u) << error.what();
    }
  }
  EXPECT_EQ(testing::readFile(outside), bytesOf("precious"));
  // Had the create followed the dangling link, its target would now exist.
  EXPECT_FALSE(std::filesystem::exists(parent / "dangling"));
}

TEST(GunzipToFile, ChecksTheHeaderBeforeMakingTheFileAndKeepsAPartialFileOnDamage) {
  cairnfield::testing::TempDir parent;
  UnpackDirectory directory(parent.path().string());
  // The GzipReader constructor throws here, before createExclusive is reached. The second half of
  // the test needs that too: a node.exe left behind would make its create fail with
  // std::system_error instead of GzipError.
  EXPECT_THROW(gunzipToFile(bytesOf("not gzip"), directory, "node.exe", 0700), GzipError);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(directory.path()) / "node.exe"));

  auto damaged = gzipOf(bigContent());
  // Three quarters of the stream keeps the header whole, so the file is made and the error comes
  // only from a later read.
  damaged.resize(damaged.size() * 3 / 4);
  EXPECT_THROW(gunzipToFile(damaged, directory, "node.exe", 0700), GzipError);
  // What was written stays for the directory's removal.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(directory.path()) / "node.exe"));
}

}  // namespace
}  // namespace cairnfield::launcher
