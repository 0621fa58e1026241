#pragma once
// Reading the tool list of a project: the lines of a `.tool-versions` text that name one tool
// and one version.

#include <string>
#include <string_view>
#include <vector>

namespace cairnfield::mise {

// One tool and the version a project asks for.
struct ToolVersion {
  std::string tool;
  std::string version;

  bool operator==(const ToolVersion&) const = default;
};

// The tools of every line (lines end at LF) that reads, in full: optional blanks or tabs, a tool
// name of ASCII letters, digits, ".", "_" and "-", one or more blanks or tabs, a version (a run of
// characters other than white space), optional blanks or tabs, an optional comment from "#" to
// the end, and an optional carriage return. Other lines (comments, blank lines, lines with two
// versions, tool names with other characters such as "core:node") give nothing.
std::vector<ToolVersion> parseToolVersions(std::string_view text);

}  // namespace cairnfield::mise
