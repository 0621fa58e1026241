#pragma once
// UTF-8 decoding and encoding. Bytes that are not valid UTF-8 (stray continuation bytes, cut
// sequences, overlong forms, surrogates, anything above U+10FFFF) are read as U+FFFD, the way a
// browser decodes a page, so that no byte sequence can upset a reader.

#include <cstddef>
#include <string>
#include <string_view>

namespace cairnfield::utf8 {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One code point read from UTF-8 text.
struct Decoded {
  // The scalar value, or U+FFFD where the bytes are not valid UTF-8.
  char32_t codePoint = 0;
  // The bytes read: the whole sequence, or the maximal start of an ill-formed one (at least one).
  std::size_t length = 0;
  bool valid = false;
};

// The code point that starts at byte `at` of `text` (at < text.size()).
Decoded decodeAt(std::string_view text, std::size_t at);

// Whether `input` is valid UTF-8.
bool isValid(std::string_view input);

// The code points of `input`, with U+FFFD for each maximal invalid subsequence.
std::u32string decode(std::string_view input);

// Appends the UTF-8 form of `codePoint`, which must be a scalar value.
void append(std::string& output, char32_t codePoint);

// Appends `input` to `output` with every invalid sequence replaced by U+FFFD.
void appendSanitised(std::string& output, std::string_view input);

}  // namespace cairnfield::utf8
