#pragma once
// The number of terminal columns that a text takes.

#include <string_view>

namespace cairnfield::log {

// Columns of a UTF-8 text: escape sequences take none; controls, zero-width, combining and
// variation-selector characters none; emoji and East Asian wide or full-width characters two;
// everything else, ambiguous characters included, one. A ZWJ sequence, a keycap, a flag or an
// emoji with a skin-tone modifier takes two as a whole. An invalid byte takes one.
int displayWidth(std::string_view text);

}  // namespace cairnfield::log
