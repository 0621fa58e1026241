/*
 * Maps a request path to a file in the mirror directory by splitting it into exactly three
 * segments and checking each one before a file path is built from them. Every refusal is the same
 * empty result, whichever rule failed.
 */
#include "devservice/release_files.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "agent/base/text.hpp"

namespace cairnfield::devservice {

namespace {

bool isReleaseNameCharacter(char c) {
  return isAsciiAlpha(c) || isAsciiDigit(c) || c == '.' || c == '-' || c == '+' || c == '_';
}

bool isReleaseName(std::string_view name) {
  return !name.empty() && name.front() != '.' && std::all_of(name.begin(), name.end(), isReleaseNameCharacter);
}

}  // namespace

std::optional<std::filesystem::path> releaseFile(const std::filesystem::path& directory, std::string_view requestPath) {
  if (!requestPath.starts_with(kReleasesPrefix)) return std::nullopt;
  std::string_view rest = requestPath.substr(kReleasesPrefix.size());
  std::array<std::string_view, 3> segments;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::size_t slash = rest.find('/');
    // A slash must follow the first two segments and not the third: "caddy/v1.2.3" stops at i = 1
    // for want of a slash, "caddy/v1.2.3/a/b" at i = 2 for having one.
    if ((slash == std::string_view::npos) != (i == segments.size() - 1)) return std::nullopt;
    segments[i] = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  const auto [tool, version, file] = segments;
  if (tool != "caddy" && tool != "mise") return std::nullopt;
  if (version.size() < 2 || version.front() != 'v' || !isReleaseName(version.substr(1))) return std::nullopt;
  if (!isReleaseName(file)) return std::nullopt;
  const auto path = directory / tool / version / file;
  std::error_code error;
  // symlink_status does not follow a link in the last segment, so a link there is not a regular
  // file and is refused.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error))) return std::nullopt;
  return path;
}

}  // namespace cairnfield::devservice
