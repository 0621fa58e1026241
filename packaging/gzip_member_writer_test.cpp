/*
 * Compresses generated text and checks the result three ways: by its header bytes, by reading it
 * back with GzipReader, and with the system's gzip. The digest from finish is compared with a
 * separate hash of the same text.
 */
#include "packaging/gzip_member_writer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "launcher/gzip_reader.hpp"
#include "launcher/sha256.hpp"
#include "tests/support/temp_dir.hpp"

namespace cairnfield::packaging {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

std::string gunzip(std::span<const std::uint8_t> compressed) {
  launcher::GzipReader reader(compressed);
  std::string out;
  std::vector<std::uint8_t> buffer(1 << 16);
  while (const std::size_t got = reader.read(buffer)) out.append(buffer.begin(), buffer.begin() + got);
  return out;
}

TEST(GzipMemberWriter, WritesOneMemberWithoutNameOrTimeAndHashesItsInput) {
  std::string content;
  // Yields 388670 characters of repeating numbers, regular enough to shrink below half. The loop
  // below feeds them as five pieces of 70001 and a last one of 38665.
  for (int i = 0; i < 100000; ++i) content += std::to_string(i % 977) + " ";
  std::vector<std::uint8_t> compressed;
  GzipMemberWriter writer([&compressed](std::span<const std::uint8_t> piece) {
    compressed.insert(compressed.end(), piece.begin(), piece.end());
  });
  // Fed in uneven pieces, as a streamed file would be.
  for (std::size_t at = 0; at < content.size(); at += 70001) {
    writer.write(bytesOf(std::string_view(content).substr(at, 70001)));
  }
  EXPECT_EQ(writer.finish(), launcher::sha256Hex(bytesOf(content)));

  // Guards the indexing below; the fixed part of a gzip header is ten bytes, beginning with the
  // magic 1f 8b and method 8, deflate.
  ASSERT_GE(compressed.size(), 10u);
  EXPECT_EQ(compressed[0], 0x1f);
  EXPECT_EQ(compressed[1], 0x8b);
  EXPECT_EQ(compressed[2], 8);
  EXPECT_EQ(compressed[3], 0) << "no flags: no file name, comment or extra field";
  EXPECT_EQ(std::vector<std::uint8_t>(compressed.begin() + 4, compressed.begin() + 8), std::vector<std::uint8_t>(4, 0))
      << "modification time 0";
  EXPECT_LT(compressed.size(), content.size() / 2);
  EXPECT_EQ(gunzip(compressed), content);
  // An empty payload must still give a complete, readable member.
  EXPECT_EQ(gunzip(gzipMember({})), "");

  // The system's gzip reads it too, as a single member.
  cairnfield::testing::TempDir dir;
  {
    std::ofstream file(dir / "payload.gz", std::ios::binary);
    file.write(reinterpret_cast<const char*>(compressed.data()), static_cast<std::streamsize>(compressed.size()));
  }
  const std::string command = "gzip -t '" + (dir / "payload.gz").string() + "'";
  // `gzip -t` also verifies the trailer's checksum and length. The block above has closed the
  // file, so its buffered bytes are on disk by now.
  EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
}  // namespace cairnfield::packaging
