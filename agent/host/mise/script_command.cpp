#include "agent/host/mise/script_command.hpp"

#include "agent/base/shell_quote.hpp"
#include "agent/host/mise/tool_versions.hpp"
#include "agent/host/platform/platform.hpp"

#include <stdexcept>

namespace cairnfield::mise {

namespace {

bool isPlainCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

}  // namespace

std::string shellQuote(std::string_view word, std::string_view os) {
  // The Windows command interpreter expands %NAME% even between double quotes and has no way to
  // write a double quote inside them: such a word cannot be passed as one literal word.
  if (os == host::kWindows && word.find_first_of("\"%\r\n") != std::string_view::npos) {
    throw std::invalid_argument("the word " + std::string(word) +
                                " cannot be written as one word for the Windows command interpreter");
  }
  bool plain = !word.empty();
  for (char c : word) plain = plain && isPlainCharacter(c);
  if (plain) return std::string(word);
  if (os == host::kWindows) return "\"" + std::string(word) + "\"";
  return posixQuoted(word);
}

std::string toolCommandLine(const std::filesystem::path& binary, bool useMiseFile, std::string_view tools,
                            std::string_view script, std::string_view os) {
  std::string line = shellQuote(binary.string(), os) + " x";
  if (!useMiseFile) {
    const auto list = parseToolVersions(tools);
    if (!list.empty()) line += " ";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) line += " ";
      line += shellQuote(list[i].tool + "@" + list[i].version, os);
    }
  }
  line += " -- ";
  line += script;
  return line;
}

}  // namespace cairnfield::mise
