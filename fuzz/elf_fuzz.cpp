// The launcher's reading of an executable's program interpreter, over an image in memory: it
// reads only inside the image and gives a name without trailing NULs, taken from the image.

#include <algorithm>
#include <span>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "launcher/elf_interpreter.hpp"

using namespace cairnfield;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> image(data, size);
  const std::string name = launcher::elfInterpreterFromBytes(image);
  require(name.empty() || name.back() != '\0', "the interpreter has no trailing NUL");
  require(name.size() <= size, "the interpreter comes from the image");
  if (!name.empty()) {
    require(std::search(image.begin(), image.end(), name.begin(), name.end(),
                        [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }) != image.end(),
            "the interpreter's bytes are in the image");
  }
  return 0;
}
