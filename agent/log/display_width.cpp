#include "agent/log/display_width.hpp"

#include "agent/base/utf8.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace cairnfield::log {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

#include "agent/log/unicode_width_tables.inc"

constexpr char32_t kEscape = 0x1B;
constexpr char32_t kControlSequenceIntroducer = 0x9B;
constexpr char32_t kBell = 0x07;
constexpr char32_t kZeroWidthJoiner = 0x200D;
constexpr char32_t kTextSelector = 0xFE0E;
constexpr char32_t kEmojiSelector = 0xFE0F;
constexpr char32_t kCombiningKeycap = 0x20E3;
constexpr char32_t kFirstTag = 0xE0020;
constexpr char32_t kCancelTag = 0xE007F;
constexpr char32_t kFirstRegionalIndicator = 0x1F1E6;
constexpr char32_t kLastRegionalIndicator = 0x1F1FF;

template <std::size_t N>
bool contains(const CodePointRange (&table)[N], char32_t c) {
  const auto* end = std::end(table);
  const auto* it = std::upper_bound(std::begin(table), end, c,
                                    [](char32_t value, const CodePointRange& r) { return value < r.first; });
  return it != std::begin(table) && c <= std::prev(it)->last;
}

bool isRegionalIndicator(char32_t c) { return c >= kFirstRegionalIndicator && c <= kLastRegionalIndicator; }

// Reads UTF-8 text one code point at a time; a byte that does not start a well-formed
// sequence reads as one U+FFFD.
class Decoder {
 public:
  explicit Decoder(std::string_view text) : text_(text) {}

  bool done() const { return pos_ >= text_.size(); }
  std::size_t position() const { return pos_; }
  void rewind(std::size_t position) { pos_ = position; }

  char32_t peek() const {
    std::size_t length = 0;
    return decode(pos_, length);
  }
  char32_t next() {
    std::size_t length = 0;
    char32_t c = decode(pos_, length);
    pos_ += length;
    return c;
  }

 private:
  // Each byte of an ill-formed sequence is one U+FFFD here: a terminal shows one mark per byte.
  char32_t decode(std::size_t at, std::size_t& length) const {
    length = 1;
    if (at >= text_.size()) return 0;
    const utf8::Decoded decoded = utf8::decodeAt(text_, at);
    if (decoded.valid) length = decoded.length;
    return decoded.codePoint;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Skips the rest of an escape sequence whose introducer has been read: CSI (ESC "[" or
// U+009B) with parameters up to its final byte, OSC (ESC "]") up to BEL or ESC "\", and the
// two- and three-byte forms.
void skipEscapeSequence(Decoder& in, char32_t introducer) {
  bool csi = introducer == kControlSequenceIntroducer;
  if (!csi) {
    if (in.done()) return;
    char32_t c = in.peek();
    if (c == '[') {
      in.next();
      csi = true;
    } else if (c == ']') {
      in.next();
      while (!in.done()) {
        char32_t d = in.next();
        if (d == kBell) return;
        if (d == kEscape && !in.done() && in.peek() == '\\') {
          in.next();
          return;
        }
      }
      return;
    } else {
      while (!in.done() && in.peek() >= 0x20 && in.peek() <= 0x2F) in.next();
      if (!in.done() && in.peek() >= 0x30 && in.peek() <= 0x7E) in.next();
      return;
    }
  }
  while (!in.done() && in.peek() >= 0x20 && in.peek() <= 0x3F) in.next();
  if (!in.done() && in.peek() >= 0x40 && in.peek() <= 0x7E) in.next();
}

// One element of an emoji sequence after its base: variation selectors, a skin-tone
// modifier, the keycap mark and tag characters. Tells whether they ask for emoji presentation.
struct ElementTail {
  bool emoji = false;
  bool text = false;
};

ElementTail readElementTail(Decoder& in) {
  ElementTail tail;
  while (!in.done()) {
    char32_t c = in.peek();
    if (c == kEmojiSelector || c == kCombiningKeycap || c == kCancelTag || contains(kEmojiModifier, c)) {
      tail.emoji = true;
    } else if (c == kTextSelector) {
      tail.text = true;
    } else if (!(c >= kFirstTag && c < kCancelTag)) {
      break;
    }
    in.next();
  }
  return tail;
}

// Reads an emoji sequence that starts with base (already read). Returns true, with the whole
// sequence consumed, when it is shown as one emoji; otherwise leaves the decoder after base.
bool readEmojiSequence(Decoder& in, char32_t base) {
  std::size_t afterBase = in.position();
  ElementTail tail = readElementTail(in);
  bool emoji = tail.emoji || (contains(kEmojiPresentation, base) && !tail.text);
  while (!in.done() && in.peek() == kZeroWidthJoiner) {
    std::size_t beforeJoiner = in.position();
    in.next();
    if (in.done() || !contains(kEmoji, in.peek())) {
      in.rewind(beforeJoiner);
      break;
    }
    in.next();
    readElementTail(in);
    emoji = true;
  }
  if (!emoji) in.rewind(afterBase);
  return emoji;
}

int codePointWidth(char32_t c) {
  if (contains(kZeroWidth, c)) return 0;
  if (contains(kWide, c)) return 2;
  return 1;
}

}  // namespace

int displayWidth(std::string_view text) {
  Decoder in(text);
  int width = 0;
  while (!in.done()) {
    char32_t c = in.next();
    if (c == kEscape || c == kControlSequenceIntroducer) {
      skipEscapeSequence(in, c);
    } else if (isRegionalIndicator(c)) {
      // A pair is a flag; a lone indicator shows as a letter.
      if (!in.done() && isRegionalIndicator(in.peek())) {
        in.next();
        width += 2;
      } else {
        width += 1;
      }
    } else if (contains(kEmoji, c) && readEmojiSequence(in, c)) {
      width += 2;
    } else {
      width += codePointWidth(c);
    }
  }
  return width;
}

}  // namespace cairnfield::log
