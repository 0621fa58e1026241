// The payload table at the end of a packed launcher: the first 8 bytes are the file's size (little
// endian), the rest the trailer. A trailer that decodes lies within the file and encodes back to
// the same bytes.

#include <algorithm>
#include <span>

#include "fuzz/fuzz_check.hpp"
#include "launcher/payload_trailer.hpp"

using namespace cairnfield;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t fileSize = 0;
  for (int i = 7; i >= 0; --i) fileSize = fileSize << 8 | data[i];
  const std::span<const std::uint8_t> trailer(data + 8, size - 8);

  launcher::PayloadTable table;
  try {
    table = launcher::decodePayloadTrailer(trailer, fileSize);
  } catch (const launcher::PayloadTrailerError&) {
    return 0;
  }
  for (const auto* location : {&table.runtime, &table.bundle, &table.libs}) {
    require(location->offset <= fileSize - launcher::kPayloadTrailerSize &&
                location->length <= fileSize - launcher::kPayloadTrailerSize - location->offset,
            "a payload lies before the trailer");
  }
  require(std::ranges::equal(launcher::encodePayloadTrailer(table), trailer),
          "a decoded trailer encodes to the same bytes");
  return 0;
}
