/*
 * Tests GzipReader and parseGzipHeader on streams built in memory. Valid streams are read with
 * several buffer sizes, and damaged ones must fail with the message that belongs to the damage.
 * readAll is the common path: it opens a reader, reads until a short count and so also reaches the
 * trailer checks.
 */
#include "launcher/gzip_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/launcher_test_support.hpp"

namespace cairnfield::launcher {
namespace {

using testing::GzipHeaderFields;
using testing::gzipOf;

std::vector<std::uint8_t> concat(std::vector<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Reads the whole stream with reads of `chunk` bytes.
std::string readAll(std::span<const std::uint8_t> compressed, std::size_t chunk) {
  GzipReader reader(compressed);
  std::string out;
  std::vector<std::uint8_t> buffer(chunk);
  while (true) {
    const std::size_t got = reader.read(buffer);
    out.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    // A short count marks the end. When the content is an exact multiple of `chunk`, one more read
    // returns 0 and stops the loop.
    if (got < chunk) break;
  }
  EXPECT_EQ(reader.read(buffer), 0u) << "a finished stream stays finished";
  return out;
}

GzipHeaderFields stored() {
  GzipHeaderFields fields;
  // Level 0 makes zlib store the data in uncompressed blocks, a different path through inflate.
  fields.level = 0;
  return fields;
}

// About 28 bytes a line: 20,000 lines make some 560 KB.
std::string largeText(int lines = 20000) {
  std::string text;
  // The multiplier scatters the numbers, so that neighbouring lines differ: they run 0, 919, 838
  // and so on.
  for (int i = 0; i < lines; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the payload\n";
  return text;
}

TEST(GzipReader, DecompressesMembersWithEveryHeaderFieldAndAnyReadSize) {
  const std::string large = largeText();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> stream;
    std::string expected;
  };
  // The empty member between two others checks that a member without output does not end the
  // stream. The extra field holds a zero byte, which must be skipped by length and not taken for
  // an end mark.
  const std::vector<Case> cases = {
      {"plain member", gzipOf("hello"), "hello"},
      {"empty member", gzipOf(""), ""},
      {"name, comment, extra field and header CRC",
       gzipOf("fields", GzipHeaderFields{"node.exe", "a comment", std::string("\x01\x02\0\x03", 4), true}), "fields"},
      {"large member", gzipOf(large), large},
      {"three members", concat({gzipOf("one "), gzipOf(""), gzipOf("three")}), "one three"},
      {"large members back to back", concat({gzipOf(large), gzipOf(large)}), large + large},
      {"stored member", gzipOf(large, stored()), large},
      {"empty stored member", gzipOf("", stored()), ""},
      {"stored and compressed members", concat({gzipOf(large, stored()), gzipOf("tail")}), large + "tail"},
  };
  for (const Case& c : cases) {
    // Reads of 1 and 7 bytes stop inside members again and again, so state must carry over between
    // calls; the largest read takes in the whole large member at once.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
      EXPECT_EQ(readAll(c.stream, chunk), c.expected) << c.what << ", reads of " << chunk;
    }
  }
}

TEST(GzipReader, RejectsDamagedStreams) {
  const std::vector<std::uint8_t> good = gzipOf(largeText());
  // Copies the good stream with one byte replaced; index 2 is the compression method and index 3
  // the flags.
  const auto with = [&good](std::size_t index, std::uint8_t value) {
    auto copy = good;
    copy[index] = value;
    return copy;
  };
  const auto cut = [&good](std::size_t size) { return std::vector<std::uint8_t>(good.begin(), good.begin() + size); };
  auto badHeaderCrc = gzipOf("x", GzipHeaderFields{"name", std::nullopt, std::nullopt, true});
  // With no extra field the name starts right after the 10 fixed bytes. The change leaves the
  // header well formed, so only its checksum can tell.
  badHeaderCrc[10] ^= 0x20;  // first byte of the file name, covered by the header CRC
  struct Case {
    const char* what;
    std::vector<std::uint8_t> stream;
    std::string message;
  };
  // The last 8 bytes are the CRC-32 and then the length, so size - 8 hits the first and size - 4
  // the second. Cutting 3 bytes leaves 5 of the 8. The last two cases fail only after a complete
  // valid member, when the bytes that follow are parsed as a header.
  const std::vector<Case> cases = {
      {"empty", {}, "gzip: empty stream"},
      {"not gzip", testing::bytesOf("plain text, not compressed"), "gzip: invalid header"},
      {"header cut short", cut(6), "gzip: header cut short"},
      {"other method", with(2, 7), "gzip: unsupported compression method 7"},
      {"reserved flag", with(3, 0x20), "gzip: invalid header (reserved flags set)"},
      {"header CRC", badHeaderCrc, "gzip: header checksum mismatch"},
      {"data cut short", cut(good.size() / 2), "gzip: stream cut short in compressed data"},
      {"trailer cut short", cut(good.size() - 3), "gzip: stream cut short in a member trailer"},
      {"CRC-32", with(good.size() - 8, good[good.size() - 8] ^ 1), "gzip: CRC-32 mismatch in a member trailer"},
      {"length", with(good.size() - 4, good[good.size() - 4] ^ 1), "gzip: length mismatch in a member trailer"},
      {"garbage after a member", concat({good, testing::bytesOf("garbage")}), "gzip: invalid header"},
      {"zero padding after a member", concat({good, std::vector<std::uint8_t>(512, 0)}), "gzip: invalid header"},
  };
  for (const Case& c : cases) {
    try {
      // Header errors come from the reader's constructor and the others from its reads; both
      // happen inside readAll, so one catch serves both.
      readAll(c.stream, 4096);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const GzipError& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.what;
    }
  }
}

TEST(GzipReader, EveryFlippedByteOfTheDeflateDataIsCaught) {
  // Some 70 KB: more than the 32 KiB window of back-references, and two stored blocks. Each damaged
  // stored stream is read to its end before the checksum tells, so a larger text only costs time.
  const std::string text = largeText(2500);
  // The stored form matters because a flipped content byte there still inflates without complaint,
  // and only the CRC comparison catches it.
  for (const auto& good : {gzipOf(text), gzipOf(text, stored())}) {
    int caught = 0;
    // The lowest bit, as five high bits of a stored block's first byte are padding that no reader looks at.
    for (std::size_t index = 10; index < good.size(); index += 97) {
      auto damaged = good;
      damaged[index] ^= 0x01;
      EXPECT_THROW(readAll(damaged, 65536), GzipError) << "byte " << index;
      ++caught;
    }
    // Guards against a stream so short that the loop would hardly test anything: 11 steps of 97
    // need more than 980 bytes.
    EXPECT_GT(caught, 10);
  }
  auto badLength = gzipOf("stored", stored());
  // The header takes bytes 0 to 9, the block's first byte is 10, its length is at 11 and 12, and
  // the complement of that length starts at 13. The two no longer match, which inflate reports as
  // corrupt data.
  badLength[13] ^= 0x01;  // NLEN of the stored block
  EXPECT_THROW(readAll(badLength, 4096), GzipError);
}

TEST(GzipReader, ChecksTheHeaderWhenOpened) {
  // No read is made: the constructor alone has to reject the input.
  EXPECT_THROW(GzipReader(testing::bytesOf("no gzip here")), GzipError);
  const auto good = gzipOf("x");
  EXPECT_EQ(parseGzipHeader(good), 10u);
  // The sum is the fixed part, the extra field's length and its 3 bytes, "ab" and "c" each with a
  // closing zero, and the header CRC: 22 in all.
  EXPECT_EQ(parseGzipHeader(gzipOf("x", GzipHeaderFields{"ab", "c", std::string("xyz"), true})),
            10u + 2 + 3 + 3 + 2 + 2);
}

}  // namespace
}  // namespace cairnfield::launcher
