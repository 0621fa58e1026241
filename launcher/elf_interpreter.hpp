#pragma once
// The program interpreter (the C library's loader) that an ELF executable names. The reading works over any
// random-access source, so that it can be fuzzed.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace cairnfield::launcher {

// Fills `out` with the bytes at `offset` of a file; false when they cannot all be read.
using ReadAt = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;

// The interpreter named by the first PT_INTERP program header of an ELF image (32- or 64-bit, either byte
// order), with trailing NULs removed; empty text when the image is not ELF, has no such header or cannot be
// read.
std::string readElfInterpreter(const ReadAt& readAt);

// readElfInterpreter over an image held in memory.
std::string elfInterpreterFromBytes(std::span<const std::uint8_t> image);

// readElfInterpreter over the file at `path`; empty text when it cannot be opened.
std::string elfInterpreter(const std::string& path);

}  // namespace cairnfield::launcher
