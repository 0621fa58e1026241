#pragma once
// The help texts of the command line and the terminal width they are laid out at.

#include "agent/commands/command_line.hpp"

#include <string>
#include <string_view>

namespace cairnfield::cli {

// Help is never laid out wider than this, however wide the terminal.
inline constexpr int kMaxHelpWidth = 80;

// The width that lays help out without wrapping: one line per entry.
inline constexpr int kNoWrap = 0;

// The environment variable that switches the wrapping of help off (any value but "" and "0").
inline constexpr char kNoWrapVariable[] = "CAIRNFIELD_HELP_NO_WRAP";

// The help of a command laid out for `width` columns (kNoWrap: unwrapped); the daemon's help is
// the main help, with all commands. No line ends in a blank and the text ends without a line break.
std::string helpText(Command command, int width);

// The width to lay help out at in this process: kNoWrap when kNoWrapVariable is set, else the
// terminal width of standard output capped at kMaxHelpWidth, or kMaxHelpWidth for a non-terminal.
int helpWidth();

}  // namespace cairnfield::cli
