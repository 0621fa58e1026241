// The launcher's tar reader. The first byte picks what the rest is:
// - even: an archive, walked to its end or its first error; every entry's content must lie
//   inside the archive;
// - odd: files for the packaging step's archive writer, each a name line and its content up to a
//   0xFF byte; the reader must give back exactly those regular files, in order.

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "launcher/tar_reader.hpp"
#include "packaging/tar_writer.hpp"

namespace {

using namespace cairnfield;
using fuzz::require;

// More entries than an archive of the fuzzer's length can hold.
constexpr int kMostEntries = 100000;
constexpr std::size_t kMostFiles = 64;

void walk(std::span<const std::uint8_t> archive) {
  launcher::TarReader reader(archive);
  try {
    for (int count = 0; count < kMostEntries; ++count) {
      const auto entry = reader.next();
      if (!entry) {
        require(!reader.next(), "an archive stays ended");
        return;
      }
      const bool inside =
          entry->content.empty() || (entry->content.data() >= archive.data() &&
                                     entry->content.data() + entry->content.size() <= archive.data() + archive.size());
      require(inside, "an entry's content lies inside the archive");
    }
    require(false, "an archive ends");
  } catch (const launcher::TarError&) {
  }
}

std::vector<packaging::TarFile> filesOf(std::span<const std::uint8_t> bytes) {
  std::vector<packaging::TarFile> files;
  while (!bytes.empty()) {
    const auto lineFeed = std::ranges::find(bytes, std::uint8_t{'\n'});
    const auto end = std::find(lineFeed == bytes.end() ? bytes.end() : lineFeed + 1, bytes.end(), std::uint8_t{0xFF});
    packaging::TarFile file;
    file.name.assign(bytes.begin(), lineFeed);
    // The writer takes bare names: a NUL cannot be part of one.
    std::ranges::replace(file.name, '\0', '_');
    if (lineFeed != bytes.end()) file.content.assign(lineFeed + 1, end);
    files.push_back(std::move(file));
    bytes = bytes.subspan(static_cast<std::size_t>(end - bytes.begin()) + (end == bytes.end() ? 0 : 1));
  }
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    walk(rest);
    return 0;
  }

  const auto files = filesOf(rest);
  // Each file costs the archive a header block and more; a few dozen show every case.
  if (files.size() > kMostFiles) return 0;
  const std::vector<std::uint8_t> archive = packaging::buildTarArchive(files);
  launcher::TarReader reader(archive);
  try {
    for (const auto& file : files) {
      const auto entry = reader.next();
      require(entry.has_value(), "every file written is read");
      require(entry->name == file.name, "a file's name reads back unchanged");
      require(entry->typeflag == launcher::kTarRegularFile, "a file reads back as a regular file");
      require(std::ranges::equal(entry->content, file.content), "a file's content reads back unchanged");
    }
    require(!reader.next(), "the archive ends after its files");
  } catch (const launcher::TarError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    require(false, "an archive that the packaging step wrote reads without error");
  }
  return 0;
}
