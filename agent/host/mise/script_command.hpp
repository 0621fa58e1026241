#pragma once
// The shell command line that runs a project's script under its tools through the tool manager.

#include <filesystem>
#include <string>
#include <string_view>

namespace cairnfield::mise {

// "<binary> x", then " -- " when `useMiseFile` is set; otherwise, for the tools that
// parseToolVersions reads from `tools`, a blank and the words "<tool>@<version>" separated by
// blanks followed by " -- ", or just " -- " when there are none; then `script` unchanged. The
// binary path and every tool word are quoted for the shell of `os` with host::quoteForShell
// (which refuses, with std::invalid_argument, a word that the Windows command interpreter cannot
// take literally), so that a home directory with blanks or a version with shell characters stays
// one word.
std::string toolCommandLine(const std::filesystem::path& binary, bool useMiseFile, std::string_view tools,
                            std::string_view script, std::string_view os);

}  // namespace cairnfield::mise
