#pragma once
// Reading a whole file in a test.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace cairnfield::testing {

// The bytes of the file at `path`; "" when it cannot be opened (not there yet, or gone).
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace cairnfield::testing
