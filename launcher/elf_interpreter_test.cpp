/*
 * Tests the interpreter lookup on synthetic ELF images and on real files. ElfBuilder lays out an
 * image from a list of segments, and its optional fields make single header values disagree with
 * the real layout. The first two tests feed such images from memory, in both classes and byte
 * orders and then with one defect each; the last goes through the file system, which also
 * exercises the pread path.
 */
#include "launcher/elf_interpreter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/launcher_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace cairnfield::launcher {
namespace {

constexpr std::uint32_t kLoad = 1;
constexpr std::uint32_t kInterp = 3;

struct Segment {
  std::uint32_t type;
  std::string data;
};

// A minimal ELF image: file header, program header table, then each segment's data.
struct ElfBuilder {
  ElfBuilder(bool is64, bool bigEndian, std::vector<Segment> segments)
      : is64(is64), bigEndian(bigEndian), segments(std::move(segments)) {}

  bool is64;
  bool bigEndian;
  std::vector<Segment> segments;
  bool extendedNumbering = false;           // count kept in section header 0 (PN_XNUM)
  // Changes only the value written to the file header; the table itself keeps entries of the
  // normal size.
  std::optional<std::uint16_t> phentsize;   // overrides the entry size
  std::optional<std::uint64_t> interpSize;  // overrides the PT_INTERP p_filesz

  std::vector<std::uint8_t> image;

  // Writes value in the chosen byte order and grows the image with zeros when the field lies past
  // its end. Big-endian put(16, 2, 2) shifts by 8, then by 0, and stores 00 02.
  void put(std::size_t offset, std::uint64_t value, std::size_t width) {
    if (image.size() < offset + width) image.resize(offset + width, 0);
    for (std::size_t i = 0; i < width; ++i) {
      const std::size_t shift = 8 * (bigEndian ? width - 1 - i : i);
      image[offset + i] = static_cast<std::uint8_t>(value >> shift);
    }
  }

  // Starts again from a zeroed header, so one builder can be changed and built repeatedly.
  std::vector<std::uint8_t> build() {
    const std::size_t headerSize = is64 ? 64 : 52;
    const std::size_t entrySize = is64 ? 56 : 32;
    const std::size_t word = is64 ? 8 : 4;
    image.assign(headerSize, 0);
    image[0] = 0x7f, image[1] = 'E', image[2] = 'L', image[3] = 'F';
    image[4] = is64 ? 2 : 1;
    image[5] = bigEndian ? 2 : 1;
    image[6] = 1;
    put(16, 2, 2);  // ET_EXEC
    put(20, 1, 4);  // e_version
    const std::size_t phoff = headerSize;
    put(is64 ? 32 : 28, phoff, word);
    put(is64 ? 54 : 42, phentsize.value_or(static_cast<std::uint16_t>(entrySize)), 2);
    put(is64 ? 56 : 44, extendedNumbering ? 0xffff : segments.size(), 2);
    // Segment data follows the table directly: with two 64-bit segments it starts at 64 + 2 * 56 =
    // 176.
    std::size_t dataOffset = phoff + segments.size() * entrySize;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const std::size_t entry = phoff + i * entrySize;
      const std::uint64_t size = segments[i].type == kInterp && interpSize ? *interpSize : segments[i].data.size();
      put(entry, segments[i].type, 4);
      put(entry + (is64 ? 8 : 4), dataOffset, word);
      put(entry + (is64 ? 32 : 16), size, word);
      dataOffset += segments[i].data.size();
    }
    // The last field written in a 64-bit entry ends at byte 40 of 56, so the table must be padded
    // to its full length; otherwise the data appended next would lie before its recorded offset.
    image.resize(phoff + segments.size() * entrySize, 0);
    for (const Segment& segment : segments) image.insert(image.end(), segment.data.begin(), segment.data.end());
    // The section header goes behind the segment data so that no offset already written moves.
    // Only its sh_info is filled in, with the real count that 0xffff in the file header stands
    // for.
    if (extendedNumbering) {
      const std::size_t shoff = image.size();
      put(is64 ? 40 : 32, shoff, word);
      put(shoff + (is64 ? 44 : 28), segments.size(), 4);  // sh_info of section header 0
      image.resize(shoff + (is64 ? 64 : 40), 0);
    }
    return image;
  }
};

const std::string kMusl = "/lib/ld-musl-x86_64.so.1";

TEST(ElfInterpreter, ReadsBothClassesInBothByteOrders) {
  for (bool is64 : {false, true}) {
    for (bool bigEndian : {false, true}) {
      // The four NULs must be trimmed from the result, and the second interpreter segment must be
      // ignored in favour of the first.
      ElfBuilder builder(is64, bigEndian, {{kLoad, "code"}, {kInterp, kMusl + std::string(4, '\0')}, {kInterp, "/x"}});
      EXPECT_EQ(elfInterpreterFromBytes(builder.build()), kMusl) << "64-bit " << is64 << ", big-endian " << bigEndian;
      builder.extendedNumbering = true;
      EXPECT_EQ(elfInterpreterFromBytes(builder.build()), kMusl) << "extended numbering, 64-bit " << is64;
    }
  }
}

TEST(ElfInterpreter, GivesEmptyTextForAnythingElse) {
  // Builds a valid 64-bit little-endian image after applying one change, so that each case below
  // fails for its own reason only.
  const auto elf = [](auto change) {
    ElfBuilder builder(true, false, {{kLoad, "code"}, {kInterp, kMusl}});
    change(builder);
    return builder.build();
  };
  auto notElf = testing::bytesOf("#!/bin/sh\necho hello\n");
  auto badClass = elf([](ElfBuilder&) {});
  badClass[4] = 3;
  auto badVersion = elf([](ElfBuilder&) {});
  badVersion[6] = 0;
  auto truncatedTable = elf([](ElfBuilder&) {});
  // Keeps the file header, the whole first entry and 20 of the second entry's 56 bytes, so the
  // probe of the last entry fails.
  truncatedTable.resize(64 + 56 + 20);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> image;
  };
  // The size of 4096 merely runs past the image. The size of 2^62 does not wrap when added to the
  // offset, so it must be stopped by the one-byte probe before any buffer of that size is
  // allocated.
  const std::vector<Case> cases = {
      {"empty file", {}},
      {"a script", notElf},
      {"unknown class", badClass},
      {"unknown version", badVersion},
      {"no PT_INTERP", elf([](ElfBuilder& b) {
         b.segments = {{kLoad, "static"}};
       })},
      {"no program headers", elf([](ElfBuilder& b) { b.segments.clear(); })},
      {"table cut short", truncatedTable},
      {"entries too small", elf([](ElfBuilder& b) { b.phentsize = 40; })},
      {"segment past the end", elf([](ElfBuilder& b) { b.interpSize = 4096; })},
      {"absurd segment size", elf([](ElfBuilder& b) { b.interpSize = std::uint64_t{1} << 62; })},
  };
  for (const Case& c : cases) EXPECT_EQ(elfInterpreterFromBytes(c.image), "") << c.what;
}

TEST(ElfInterpreter, ReadsRealFiles) {
  cairnfield::testing::TempDir dir;
  // Holds only where /bin/sh is a dynamically linked x86-64 program using the GNU C library's
  // loader.
  EXPECT_EQ(elfInterpreter("/bin/sh"), "/lib64/ld-linux-x86-64.so.2");
  EXPECT_EQ(elfInterpreter((dir / "missing").string()), "");
  // At 10 bytes this is shorter than the 16 identification bytes, so the read meets the end of the
  // file before the magic is compared.
  testing::writeFile(dir / "script", "#!/bin/sh\n");
  EXPECT_EQ(elfInterpreter((dir / "script").string()), "");
  const auto image = ElfBuilder(false, true, {{kInterp, kMusl + '\0'}}).build();
  testing::writeFile(dir / "elf32", std::string(image.begin(), image.end()));
  EXPECT_EQ(elfInterpreter((dir / "elf32").string()), kMusl);
}

}  // namespace
}  // namespace cairnfield::launcher
