/*
 * Finds the loader path in an ELF image by reading small pieces through a ReadAt callback, so that
 * memory and files share one parser. The identification bytes choose a field layout and a byte
 * order, the file header then locates the program header table, and the first interpreter entry in
 * it locates the name. Offsets and sizes from the image are untrusted numbers: readBytes checks
 * them for wrap-around and for the end of the source. A failure at any step gives empty text, the
 * same answer as for an image without an interpreter.
 */
#include "launcher/elf_interpreter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <optional>
#include <vector>

#include "launcher/file_descriptor.hpp"

namespace cairnfield::launcher {
namespace {

constexpr std::uint32_t kProgramHeaderInterpreter = 3;  // PT_INTERP
constexpr std::uint16_t kExtendedNumbering = 0xffff;    // PN_XNUM: the count lives in section header 0

// Decodes fixed-width integers in the image's byte order.
struct Decoder {
  bool bigEndian;

  // Takes the most significant byte first, whichever end it lies at: the little-endian bytes 34 12
  // are read as 12, then 34, giving 0x1234. The caller must make sure that offset + width lies
  // within bytes, and width may be at most 8.
  std::uint64_t get(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t width) const {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const std::uint8_t byte = bytes[offset + (bigEndian ? i : width - 1 - i)];
      value = value << 8 | byte;
    }
    return value;
  }
};

// Field positions of the two ELF classes.
struct Layout {
  std::size_t headerSize;
  std::size_t phoff, phentsize, phnum, shoff;  // offsets in the file header
  std::size_t addressWidth;
  std::size_t programHeaderSize;
  std::size_t pOffset, pFilesz;           // offsets in a program header
  std::size_t sectionHeaderSize, shInfo;  // section header 0
};

// The 64-bit layout is not just the 32-bit one with wider fields: its program header has the flags
// word before p_offset, which puts p_offset at 8 after padding, not at 4.
constexpr Layout kElf32{52, 28, 42, 44, 32, 4, 32, 4, 16, 40, 28};
constexpr Layout kElf64{64, 32, 54, 56, 40, 8, 56, 8, 32, 64, 44};

std::optional<std::vector<std::uint8_t>> readBytes(const ReadAt& readAt, std::uint64_t offset, std::uint64_t size) {
  // An unsigned sum that wraps comes out smaller than its operand; without this check the probe
  // below could land on a low, readable offset.
  if (offset + size < offset) return std::nullopt;
  // Probe the last byte first, so that a size that runs past the end of the file allocates nothing.
  std::uint8_t last = 0;
  if (size > 0 && !readAt(offset + size - 1, std::span<std::uint8_t>(&last, 1))) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if (!readAt(offset, bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

std::string readElfInterpreter(const ReadAt& readAt) {
  std::array<std::uint8_t, 16> ident{};
  if (!readAt(0, ident)) return {};
  if (ident[0] != 0x7f || ident[1] != 'E' || ident[2] != 'L' || ident[3] != 'F') return {};
  if (ident[4] != 1 && ident[4] != 2) return {};  // class
  if (ident[5] != 1 && ident[5] != 2) return {};  // byte order
  if (ident[6] != 1) return {};                   // version
  const Layout& layout = ident[4] == 1 ? kElf32 : kElf64;
  const Decoder decode{ident[5] == 2};

  const auto header = readBytes(readAt, 0, layout.headerSize);
  if (!header) return {};
  if (decode.get(*header, 20, 4) != 1) return {};  // e_version
  const std::uint64_t phoff = decode.get(*header, layout.phoff, layout.addressWidth);
  const std::uint64_t phentsize = decode.get(*header, layout.phentsize, 2);
  std::uint64_t phnum = decode.get(*header, layout.phnum, 2);
  // The 16-bit count field cannot hold larger counts, so this marker sends the reader to the
  // 32-bit sh_info of section header 0. An shoff of 0 means that there is no section table.
  if (phnum == kExtendedNumbering) {
    const std::uint64_t shoff = decode.get(*header, layout.shoff, layout.addressWidth);
    const auto section = readBytes(readAt, shoff, layout.sectionHeaderSize);
    if (shoff == 0 || !section) return {};
    phnum = decode.get(*section, layout.shInfo, 4);
  }
  if (phnum == 0) return {};
  // Larger entries are accepted: phentsize is the stride between entries, while only the known
  // fields at the start of each are read.
  if (phentsize < layout.programHeaderSize) return {};
  // The product cannot overflow, as phnum has at most 32 bits and phentsize 16; only adding phoff
  // could wrap.
  if (phoff > std::numeric_limits<std::uint64_t>::max() - phnum * phentsize) return {};
  // The whole table must be in the file: probe its last entry before walking it.
  if (!readBytes(readAt, phoff + (phnum - 1) * phentsize, layout.programHeaderSize)) return {};

  for (std::uint64_t index = 0; index < phnum; ++index) {
    const auto entry = readBytes(readAt, phoff + index * phentsize, layout.programHeaderSize);
    if (!entry) return {};
    if (decode.get(*entry, 0, 4) != kProgramHeaderInterpreter) continue;
    const std::uint64_t offset = decode.get(*entry, layout.pOffset, layout.addressWidth);
    const std::uint64_t size = decode.get(*entry, layout.pFilesz, layout.addressWidth);
    // The first interpreter entry decides: if its segment cannot be read the result is empty, and
    // later entries are not tried.
    auto segment = readBytes(readAt, offset, size);
    if (!segment) return {};
    std::string name(segment->begin(), segment->end());
    while (!name.empty() && name.back() == '\0') name.pop_back();
    return name;
  }
  return {};
}

std::string elfInterpreterFromBytes(std::span<const std::uint8_t> image) {
  return readElfInterpreter([image](std::uint64_t offset, std::span<std::uint8_t> out) {
    // Comparing with the space left avoids a sum that could wrap: for 100 bytes and offset 90, a
    // request for 20 fails because 20 > 10.
    if (offset > image.size() || out.size() > image.size() - offset) return false;
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return true;
  });
}

std::string elfInterpreter(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return {};
  return readElfInterpreter([&file](std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    // pread may return fewer bytes than asked for, so the loop goes on until out is full; a return
    // of 0 is the end of the file and fails the read.
    while (done < out.size()) {
      // The offset can come from the image itself, and a value above the off_t maximum would turn
      // negative in the cast below.
      if (offset + done > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
      const ssize_t got = ::pread(file.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  });
}

}  // namespace cairnfield::launcher
