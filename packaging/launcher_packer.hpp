#pragma once
// Writing a ready launcher: the generic launcher stub followed by the three compressed payloads and the
// table that locates them.

#include <filesystem>

#include "launcher/payload_trailer.hpp"
#include "packaging/pack_options.hpp"

namespace cairnfield::packaging {

// The generic launcher stub of this build: "cairnfield-launcher-stub" beside the running pack tool, else the
// one this tool was built with. Throws std::runtime_error when neither exists.
std::filesystem::path findLauncherStub();

// Writes the launcher that `options` describe, built on `stub`, to options.output (mode 0755; replaced whole,
// never left half-written) and returns its payload table. Throws std::runtime_error or std::system_error.
launcher::PayloadTable packLauncher(const PackOptions& options, const std::filesystem::path& stub);

}  // namespace cairnfield::packaging
