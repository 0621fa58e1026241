#pragma once
// Decompresses one payload into a new file of the unpack directory, hashing what is written in the same pass.

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "launcher/unpack_directory.hpp"

namespace cairnfield::launcher {

// A written payload file: its path and the SHA-256 of its content as 64 lower-case hexadecimal characters.
struct UnpackedFile {
  std::string path;
  std::string digest;
};

// Writes the decompressed content of the gzip stream `compressed` to the new file `name` in `directory` with
// permission bits `mode`, streaming: the content is never held whole in memory. The gzip header is checked
// before the file is made; the file must not exist yet (symbolic links included). Throws GzipError or
// std::system_error; a partly written file stays for the directory's removal.
UnpackedFile gunzipToFile(std::span<const std::uint8_t> compressed, const UnpackDirectory& directory,
                          std::string_view name, mode_t mode);

}  // namespace cairnfield::launcher
