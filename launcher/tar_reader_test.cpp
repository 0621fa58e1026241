/*
 * Checks TarReader against archives written by the system's GNU tar and against archives put
 * together block by block. The builders append headers and zero-padded contents to a byte vector,
 * and listAll drains a reader into records that compare by value with an expected list. Malformed
 * archives go through the same listAll, which lets TarError pass so that its message can be
 * compared.
 */
#include "launcher/tar_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/launcher_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace cairnfield::launcher {
namespace {

using Archive = std::vector<std::uint8_t>;

// Owns copies of an entry's fields, since TarEntry's content is a span into the archive and ends
// with it.
struct Listed {
  std::string name;
  char typeflag;
  std::string content;
  bool operator==(const Listed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Listed& entry) {
  return out << entry.name << " '" << entry.typeflag << "' [" << entry.content << "]";
}

std::vector<Listed> listAll(std::span<const std::uint8_t> archive) {
  TarReader reader(archive);
  std::vector<Listed> entries;
  while (const auto entry = reader.next()) {
    entries.push_back({entry->name, entry->typeflag, std::string(entry->content.begin(), entry->content.end())});
  }
  EXPECT_FALSE(reader.next().has_value()) << "an ended archive stays ended";
  return entries;
}

std::array<std::uint8_t, 512> header(const std::string& name, char typeflag, std::size_t size,
                                     const std::function<void(std::array<std::uint8_t, 512>&)>& patch = {}) {
  return testing::ustarHeader(name, typeflag, size, patch);
}

void append(Archive& archive, std::span<const std::uint8_t> bytes, bool pad = true) {
  archive.insert(archive.end(), bytes.begin(), bytes.end());
  // Rounds the whole archive up to a multiple of 512, so it must have been at a block boundary
  // before: 512 + 600 becomes 1536, while 512 stays 512.
  if (pad) archive.resize((archive.size() + 511) / 512 * 512, 0);
}

void appendFile(Archive& archive, const std::string& name, const std::string& content, char typeflag = '0') {
  append(archive, header(name, typeflag, content.size()));
  append(archive, testing::bytesOf(content));
}

void end(Archive& archive) { archive.resize(archive.size() + 1024, 0); }

// An archive made by GNU tar from a real directory, in the given format.
Archive gnuTar(const std::filesystem::path& directory, const std::string& format,
               const std::vector<std::string>& names) {
  // `-C` makes the stored names relative to the directory, and `-cf -` sends the archive to
  // standard output, which becomes the result.
  std::vector<std::string> command{"/bin/tar", "--format=" + format, "-C", directory.string(), "-cf", "-"};
  command.insert(command.end(), names.begin(), names.end());
  const auto result = testing::runProcess(command);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  return Archive(result.out.begin(), result.out.end());
}

TEST(TarReader, ReadsWhatGnuTarWritesInEveryFormat) {
  cairnfield::testing::TempDir dir;
  // Without a slash, 150 characters fit neither ustar's 100-byte name field nor a split into
  // prefix and name.
  const std::string longName(150, 'n');
  // The slash lets ustar store these 151 characters as a 60-byte prefix and a 90-byte name, within
  // its limits of 155 and 100.
  const std::string splittable = std::string(60, 'p') + "/" + std::string(90, 'n');
  std::filesystem::create_directory(dir / "sub");
  testing::writeFile(dir / "sub" / "lib.so", "in sub");
  testing::writeFile(dir / "libdemo.so", "demo library");
  std::filesystem::create_symlink("libdemo.so", dir / "libdemo.so.1");
  testing::writeFile(dir / "empty.so", "");
  const std::vector<std::string> names{"sub", "libdemo.so", "libdemo.so.1", "empty.so"};
  // tar descends into `sub`, so the directory's own entry, with a trailing slash, comes before the
  // file in it.
  const std::vector<Listed> expected{{"sub/", '5', ""},
                                     {"sub/lib.so", '0', "in sub"},
                                     {"libdemo.so", '0', "demo library"},
                                     {"libdemo.so.1", '2', ""},
                                     {"empty.so", '0', ""}};
  for (const std::string format : {"ustar", "gnu", "pax"}) {
    EXPECT_EQ(listAll(gnuTar(dir.path(), format, names)), expected) << format;
  }

  // Long names: a GNU long-name entry, a pax path record or (ustar) the prefix field carry them.
  std::filesystem::create_directory(dir / std::string(60, 'p'));
  testing::writeFile(dir / splittable, "long");
  testing::writeFile(dir / longName, "long bare");
  for (const std::string format : {"gnu", "pax"}) {
    EXPECT_EQ(listAll(gnuTar(dir.path(), format, {longName})), (std::vector<Listed>{{longName, '0', "long bare"}}))
        << format;
  }
  EXPECT_EQ(listAll(gnuTar(dir.path(), "ustar", {splittable})), (std::vector<Listed>{{splittable, '0', "long"}}));
}

TEST(TarReader, EndsAtZeroBlocksOrAtTheEndOfTheData) {
  Archive archive;
  appendFile(archive, "a.so", "A");
  Archive withoutEnd = archive;
  Archive oneZeroBlock = archive;
  oneZeroBlock.resize(oneZeroBlock.size() + 512, 0);
  Archive trailingData = archive;
  end(trailingData);
  appendFile(trailingData, "after-the-end.so", "ignored");
  for (const Archive& each : {withoutEnd, oneZeroBlock, trailingData}) {
    EXPECT_EQ(listAll(each), (std::vector<Listed>{{"a.so", '0', "A"}}));
  }
  EXPECT_TRUE(listAll(Archive{}).empty());
  EXPECT_TRUE(listAll(Archive(1024, 0)).empty());
}

TEST(TarReader, AppliesPaxRecordsAndNumericFormsToTheNextEntry) {
  Archive archive;
  // A pax record starts with its own length, counting digits, space and line break: `10 size=3` is
  // 9 characters plus the break. The path must come out as written, `..` included.
  const std::string records =
      "29 path=sub/../evil/lib.so.1\n"
      "10 size=3\n";
  ASSERT_EQ(records.size(), 39u);
  append(archive, header("PaxHeader", 'x', records.size()));
  append(archive, testing::bytesOf(records));
  append(archive, header("lib.so.1", '0', 99));  // the pax size wins over the header's
  // 3 and 99 bytes both fill one block, so a reader using the header's size would stay in step but
  // return 96 zero bytes after "abc".
  append(archive, testing::bytesOf("abc"));
  // A size in the base-256 form, as used for files of 8 GiB and more.
  append(archive, header("binary-size.so", '0', 0, [](auto& block) {
           // The size field is the 12 bytes from offset 124. The high bit of its first byte marks
           // the base-256 form, whose lowest byte comes last, at 124 + 11 = 135, so the size is 2.
           std::memset(block.data() + 124, 0, 12);
           block[124] = 0x80;
           block[135] = 2;
         }));
  append(archive, testing::bytesOf("xy"));
  // Header-only types carry no data whatever their size field says.
  append(archive, header("link", '2', 700));
  appendFile(archive, "last.so", "L");
  end(archive);
  EXPECT_EQ(listAll(archive), (std::vector<Listed>{{"sub/../evil/lib.so.1", '0', "abc"},
                                                   {"binary-size.so", '0', "xy"},
                                                   {"link", '2', ""},
                                                   {"last.so", '0', "L"}}));
}

TEST(TarReader, RejectsInvalidAndTruncatedArchives) {
  // Takes 2560 bytes: a 512-byte header, 600 bytes of content padded to 1024, and 1024 bytes of
  // end marker.
  Archive good;
  appendFile(good, "a.so", std::string(600, 'a'));
  end(good);

  auto badChecksum = good;
  badChecksum[0] = 'b';
  Archive badSize;
  append(badSize, header("a.so", '0', 0, [](auto& block) { std::memcpy(block.data() + 124, "0000000009x", 11); }));
  Archive negativeSize;
  // With all bits set, the signed base-256 form reads as -1.
  append(negativeSize, header("a.so", '0', 0, [](auto& block) { std::memset(block.data() + 124, 0xff, 12); }));
  Archive zeroThenHeader(512, 0);
  appendFile(zeroThenHeader, "b.so", "B");
  Archive badPax;
  append(badPax, header("PaxHeader", 'x', 10));
  append(badPax, testing::bytesOf("99 path=x\n"));
  appendFile(badPax, "a.so", "A");
  Archive nulInPaxPath;
  append(nulInPaxPath, header("PaxHeader", 'x', 12));
  // The explicit length carries the string past its NUL. The record's own length of 12 is right,
  // so the NUL alone causes the rejection.
  append(nulInPaxPath, testing::bytesOf(std::string("12 path=a\0b\n", 12)));
  appendFile(nulInPaxPath, "a.so", "A");

  struct Case {
    const char* what;
    Archive archive;
    std::string message;
  };
  // The three cuts of `good` end in different places: 100 bytes stop inside the header, 900 leave
  // 388 of the 600 content bytes, and 1112 hold all the content but lack 424 bytes of padding.
  const std::vector<Case> cases = {
      {"checksum", badChecksum, "tar: invalid header (checksum mismatch)"},
      {"size field", badSize, "tar: invalid header (size field)"},
      {"negative size", negativeSize, "tar: invalid header (size field)"},
      {"partial block", Archive(good.begin(), good.begin() + 100), "tar: archive cut short"},
      {"content cut short", Archive(good.begin(), good.begin() + 900), "tar: archive cut short"},
      {"padding cut short", Archive(good.begin(), good.begin() + 512 + 600), "tar: archive cut short"},
      {"zero block then a header", zeroThenHeader, "tar: invalid header (zero block inside the archive)"},
      {"pax record length", badPax, "tar: invalid header (pax record length)"},
      {"NUL in a pax path", nulInPaxPath, "tar: invalid header (pax path)"},
  };
  for (const Case& c : cases) {
    try {
      listAll(c.archive);
      // Records the failure without leaving the test, so that the remaining cases still run.
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const TarError& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.what;
    }
  }
}

}  // namespace
}  // namespace cairnfield::launcher
