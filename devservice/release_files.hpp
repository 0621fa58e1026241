#pragma once
// The release mirror: Caddy and mise release archives and checksum lists under one directory,
// laid out as the release storages address them, "<tool>/v<version>/<file>" (the build makes
// it with scripts/build_release_mirror), and served under "/releases/<tool>/v<version>/<file>".

#include <filesystem>
#include <optional>
#include <string_view>

namespace cairnfield::devservice {

// The prefix of every mirror address.
inline constexpr std::string_view kReleasesPrefix = "/releases/";

// The file of the mirror under `directory` that the request path names, when it names an
// existing regular file there: the tool is "caddy" or "mise", the version segment a "v" and
// letters, digits, dots, plus and minus signs, the file name the same characters and
// underscores, never beginning with a dot. Nothing for any other path, so no request reaches
// a file outside the mirror.
std::optional<std::filesystem::path> releaseFile(const std::filesystem::path& directory, std::string_view requestPath);

}  // namespace cairnfield::devservice
