#pragma once
// Quoting of a text for messages: double quotes around it, special characters escaped.

#include <string>
#include <string_view>

namespace cairnfield::launcher {

// `text` in double quotes, as Go's strconv.Quote writes it: printable characters (letters, marks, numbers,
// punctuation, symbols and the ASCII space) stay as they are; '"' and '\' get a backslash; \a \b \f \n \r \t
// \v use their short escapes; other control characters become \xNN, other unprintable characters \uNNNN or
// \UNNNNNNNN; each byte that is not part of valid UTF-8 becomes \xNN.
std::string goQuote(std::string_view text);

}  // namespace cairnfield::launcher
