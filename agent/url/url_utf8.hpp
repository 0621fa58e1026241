#pragma once
// UTF-8 decoding and encoding for the URL parser: input bytes that are not valid UTF-8 are
// read as U+FFFD, the way a browser decodes a page, so that no byte sequence can upset it.

#include <string>
#include <string_view>

namespace cairnfield::url {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Whether `input` is valid UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool isValidUtf8(std::string_view input);

// The code points of `input`, with U+FFFD for each maximal invalid subsequence.
std::u32string decodeUtf8(std::string_view input);

// Appends the UTF-8 form of `codePoint`, which must be a scalar value.
void appendUtf8(std::string& output, char32_t codePoint);

// Appends `input` to `output` with every invalid sequence replaced by U+FFFD.
void appendSanitisedUtf8(std::string& output, std::string_view input);

}  // namespace cairnfield::url
