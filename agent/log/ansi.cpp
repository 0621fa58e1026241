/*
 * Wraps text in a terminal colour or attribute by looking up an opening and a closing sequence for
 * it and copying the text piece by piece, so that spans can be nested.
 */
#include "agent/log/ansi.hpp"

namespace cairnfield::log {
namespace {

struct Codes {
  std::string_view open;
  std::string_view close;
};

Codes codesOf(Color color) {
  constexpr std::string_view kForegroundClose = "\x1b[39m";
  constexpr std::string_view kBackgroundClose = "\x1b[49m";
  switch (color) {
    case Color::grey:
      return {"\x1b[90m", kForegroundClose};
    case Color::red:
      return {"\x1b[31m", kForegroundClose};
    case Color::green:
      return {"\x1b[32m", kForegroundClose};
    case Color::yellow:
      return {"\x1b[33m", kForegroundClose};
    case Color::magenta:
      return {"\x1b[35m", kForegroundClose};
    case Color::cyan:
      return {"\x1b[36m", kForegroundClose};
    case Color::white:
      return {"\x1b[37m", kForegroundClose};
    case Color::black:
      return {"\x1b[30m", kForegroundClose};
    case Color::bgRed:
      return {"\x1b[41m", kBackgroundClose};
    case Color::bgYellow:
      return {"\x1b[43m", kBackgroundClose};
    case Color::bgWhite:
      return {"\x1b[47m", kBackgroundClose};
    case Color::underline:
      return {"\x1b[4m", "\x1b[24m"};
  }
  return {"", ""};
}

}  // namespace

std::string paint(Color color, std::string_view text) {
  if (text.empty()) return {};
  Codes codes = codesOf(color);
  std::string out;
  out.reserve(text.size() + codes.open.size() + codes.close.size());
  out += codes.open;
  // Closing codes of this span's kind found inside the text are swapped for its opening code: grey
  // around "a", a cyan "b" and "c" gives 90 a 36 b 90 c 39, where the inner 39 would otherwise
  // leave c uncoloured. A close of another kind, such as 39 inside a background span, is copied as
  // it stands.
  for (std::size_t pos = 0;;) {
    std::size_t found = text.find(codes.close, pos);
    if (found == std::string_view::npos) {
      out += text.substr(pos);
      break;
    }
    out += text.substr(pos, found - pos);
    out += codes.open;
    pos = found + codes.close.size();
  }
  out += codes.close;
  return out;
}

}  // namespace cairnfield::log
