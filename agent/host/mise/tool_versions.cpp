/*
 * Splits a text into lines and keeps those that match the one-tool, one-version form in full. The
 * line parser moves a single index forward without backtracking and gives up at the first
 * mismatch, so a malformed line is skipped without an error and does not affect its neighbours.
 */
#include "agent/host/mise/tool_versions.hpp"

#include "agent/base/text.hpp"

#include <optional>

namespace cairnfield::mise {

namespace {

bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

bool isToolNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

std::optional<ToolVersion> parseLine(std::string_view line) {
  // Removes the carriage return of a CRLF line end, and just one.
  if (line.ends_with('\r')) line.remove_suffix(1);
  // A carriage return anywhere else ends neither a version nor a comment: the line does not match.
  if (line.find('\r') != std::string_view::npos) return std::nullopt;
  std::size_t at = 0;
  while (at < line.size() && isBlankOrTab(line[at])) ++at;
  const std::size_t toolStart = at;
  while (at < line.size() && isToolNameCharacter(line[at])) ++at;
  const std::size_t toolEnd = at;
  if (toolEnd == toolStart) return std::nullopt;
  // A blank must follow the name directly: "core:node 20" stops at the colon and is rejected, as
  // is "node" alone.
  if (at == line.size() || !isBlankOrTab(line[at])) return std::nullopt;
  while (at < line.size() && isBlankOrTab(line[at])) ++at;
  // The version runs to the next white space, so "#" can be part of it: "1.22#pinned" is one
  // version, while in "20 # lts" the version is "20".
  const std::size_t versionStart = at;
  while (at < line.size() && !isWhiteSpace(line[at])) ++at;
  const std::size_t versionEnd = at;
  if (versionEnd == versionStart) return std::nullopt;
  while (at < line.size() && isBlankOrTab(line[at])) ++at;
  // After the version only a comment may follow; a second version, as in "1.7 1.6", rejects the
  // whole line.
  if (at < line.size() && line[at] != '#') return std::nullopt;
  return ToolVersion{std::string(line.substr(toolStart, toolEnd - toolStart)),
                     std::string(line.substr(versionStart, versionEnd - versionStart))};
}

}  // namespace

std::vector<ToolVersion> parseToolVersions(std::string_view text) {
  std::vector<ToolVersion> tools;
  for (const std::string_view line : splitLines(text)) {
    if (auto tool = parseLine(line)) tools.push_back(std::move(*tool));
  }
  return tools;
}

}  // namespace cairnfield::mise
