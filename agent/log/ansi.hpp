#pragma once
// Colour spans of the console: ANSI select-graphic-rendition sequences.

#include <string>
#include <string_view>

namespace cairnfield::log {

// The colours and text attributes that console spans use.
enum class Color { grey, red, green, yellow, magenta, cyan, white, black, bgRed, bgYellow, bgWhite, underline };

// The text wrapped in the colour's opening and closing codes; inside the text, closing codes
// of the same kind are replaced by the opening code, so the colour continues after a nested
// span. An empty text stays empty.
std::string paint(Color color, std::string_view text);

}  // namespace cairnfield::log
