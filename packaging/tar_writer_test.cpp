/*
 * Checks the archive writer against two independent readers, the launcher's own TarReader and the
 * system's tar command, and checks which directory entries are collected. The archive test works
 * on files held in memory and writes the result to disk only for the command. The directory test
 * needs real files and links, which it creates in a temporary directory.
 */
#include "packaging/tar_writer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "launcher/tar_reader.hpp"
#include "tests/support/temp_dir.hpp"

namespace cairnfield::packaging {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

void writeText(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// The exit status of the command is lost when the pipe closes, so a caller can only judge the
// output.
std::string commandOutput(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buffer[4096];
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, got);
  return out;
}

TEST(TarWriter, WritesRegularFilesThatTheLauncherAndGnuTarRead) {
  // At 3 + 120 + 3 = 126 bytes the name exceeds the 100-byte field and forces a pax header.
  const std::string longName = "lib" + std::string(120, 'x') + ".so";
  // The contents cover a partly filled block, no content at all and exactly one full block, which
  // must get no padding.
  const std::vector<TarFile> files{{"libdemo.so.1", bytesOf("demo")},
                                   {"empty.so", {}},
                                   {longName, bytesOf("long")},
                                   {"block.so", std::vector<std::uint8_t>(512, 7)}};
  const auto archive = buildTarArchive(files);
  EXPECT_EQ(archive.size() % 512, 0u);
  EXPECT_EQ(buildTarArchive({}), std::vector<std::uint8_t>(1024, 0)) << "an empty archive is two zero blocks";

  launcher::TarReader reader(archive);
  for (const TarFile& file : files) {
    const auto entry = reader.next();
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->name, file.name);
    EXPECT_EQ(entry->typeflag, launcher::kTarRegularFile);
    EXPECT_EQ(std::vector<std::uint8_t>(entry->content.begin(), entry->content.end()), file.content);
  }
  // The pax header must not show up as an entry of its own, so the reader ends after the four
  // files.
  EXPECT_FALSE(reader.next().has_value());

  cairnfield::testing::TempDir dir;
  {
    // The enclosing scope closes the stream, which flushes the archive to disk before tar opens
    // it.
    std::ofstream stream(dir / "libs.tar", std::ios::binary);
    stream.write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
  }
  // Error output is merged into the text, so a warning from tar breaks the comparison as well.
  EXPECT_EQ(commandOutput("tar -tf '" + (dir / "libs.tar").string() + "' 2>&1"),
            "libdemo.so.1\nempty.so\n" + longName + "\nblock.so\n");
}

TEST(TarWriter, TakesTheRegularFilesOfADirectorySortedAndThroughLinks) {
  cairnfield::testing::TempDir dir;
  writeText(dir / "libz.so.1", "z");
  writeText(dir / "liba.so.2", "a");
  // The relative target resolves against the link's own directory. The link is expected as a
  // separate file with the content "a" under its own name.
  fs::create_symlink("liba.so.2", dir / "liba.so");
  // Neither this link, whose target does not exist, nor the subdirectory and its nested file may
  // appear in the result.
  fs::create_symlink("missing", dir / "dangling.so");
  fs::create_directory(dir / "subdir");
  writeText(dir / "subdir" / "nested.so", "nested");
  std::vector<std::string> names;
  std::vector<std::string> contents;
  for (const TarFile& file : regularFilesOf(dir.path())) {
    names.push_back(file.name);
    contents.emplace_back(file.content.begin(), file.content.end());
  }
  // The files were created in a different order. "liba.so" sorts before "liba.so.2" because it is
  // a prefix of it.
  EXPECT_EQ(names, (std::vector<std::string>{"liba.so", "liba.so.2", "libz.so.1"}));
  EXPECT_EQ(contents, (std::vector<std::string>{"a", "a", "z"}));
}

}  // namespace
}  // namespace cairnfield::packaging
