#pragma once
// The shell command line that runs a project's script under its tools through the tool manager.

#include <filesystem>
#include <string>
#include <string_view>

namespace cairnfield::mise {

// `word` written so that the system shell of `os` reads it as exactly one word with that text.
// Words of letters, digits and `_ @ % + = : , . / -` stay as they are. Elsewhere than "win32" any
// other word is put in single quotes (a quote inside written as '\''); on "win32" it is put in
// double quotes, and a word holding a double quote, "%" or a line break is refused
// (std::invalid_argument), since that interpreter cannot take it literally.
std::string shellQuote(std::string_view word, std::string_view os);

// "<binary> x", then " -- " when `useMiseFile` is set; otherwise, for the tools that
// parseToolVersions reads from `tools`, a blank and the words "<tool>@<version>" separated by
// blanks followed by " -- ", or just " -- " when there are none; then `script` unchanged. The
// binary path and every tool word are quoted with shellQuote, so that a home directory with
// blanks or a version with shell characters stays one word.
std::string toolCommandLine(const std::filesystem::path& binary, bool useMiseFile, std::string_view tools,
                            std::string_view script, std::string_view os);

}  // namespace cairnfield::mise
