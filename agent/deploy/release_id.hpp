#pragma once
// The name of a release: the commit and a short digest of the configuration it is built with,
// so that a changed configuration gets a fresh working tree even for the same commit.

#include "agent/records/project_config.hpp"

#include <string>
#include <string_view>

namespace cairnfield::releases {

// The configuration as compact JSON: the fields in the record's order (a static site's port
// only when present, null when it was sent as null), texts with the short escapes and \u00xx
// for other control characters and every other character as itself, numbers in their shortest
// round-trip form.
std::string configJsonText(const records::ProjectConfig& config);

// "<commitSha>-" followed by the first 12 lowercase hexadecimal digits of the SHA-256 digest of
// configJsonText.
std::string toReleaseId(std::string_view commitSha, const records::ProjectConfig& config);

}  // namespace cairnfield::releases
