#include "agent/url/url_utf8.hpp"

namespace cairnfield::url {
namespace {

// Walks `input` after the UTF-8 decoder of the Encoding standard: every maximal subpart
// of an ill-formed sequence becomes one U+FFFD, and the byte that broke a sequence is read
// again as the start of the next one. `sink(codePoint, replaced)` receives each result.
template <typename Sink>
void decode(std::string_view input, Sink&& sink) {
  char32_t codePoint = 0;
  int bytesNeeded = 0;
  int bytesSeen = 0;
  unsigned lower = 0x80;
  unsigned upper = 0xBF;
  for (std::size_t i = 0; i < input.size();) {
    const unsigned byte = static_cast<unsigned char>(input[i]);
    if (bytesNeeded == 0) {
      ++i;
      if (byte <= 0x7F) {
        sink(static_cast<char32_t>(byte), false);
      } else if (byte >= 0xC2 && byte <= 0xDF) {
        bytesNeeded = 1;
        codePoint = byte & 0x1F;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        if (byte == 0xE0) lower = 0xA0;
        if (byte == 0xED) upper = 0x9F;
        bytesNeeded = 2;
        codePoint = byte & 0xF;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        if (byte == 0xF0) lower = 0x90;
        if (byte == 0xF4) upper = 0x8F;
        bytesNeeded = 3;
        codePoint = byte & 0x7;
      } else {
        sink(kReplacementCharacter, true);
      }
      continue;
    }
    if (byte < lower || byte > upper) {
      // The broken sequence yields one replacement; this byte starts over.
      codePoint = 0;
      bytesNeeded = bytesSeen = 0;
      lower = 0x80;
      upper = 0xBF;
      sink(kReplacementCharacter, true);
      continue;
    }
    ++i;
    lower = 0x80;
    upper = 0xBF;
    codePoint = (codePoint << 6) | (byte & 0x3F);
    if (++bytesSeen == bytesNeeded) {
      sink(codePoint, false);
      codePoint = 0;
      bytesNeeded = bytesSeen = 0;
    }
  }
  if (bytesNeeded != 0) sink(kReplacementCharacter, true);
}

}  // namespace

bool isValidUtf8(std::string_view input) {
  bool valid = true;
  decode(input, [&](char32_t, bool replaced) { valid = valid && !replaced; });
  return valid;
}

std::u32string decodeUtf8(std::string_view input) {
  std::u32string output;
  output.reserve(input.size());
  decode(input, [&](char32_t c, bool) { output.push_back(c); });
  return output;
}

void appendUtf8(std::string& output, char32_t codePoint) {
  if (codePoint < 0x80) {
    output.push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    output.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
    output.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    output.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
    output.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    output.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    output.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
    output.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
    output.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    output.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

void appendSanitisedUtf8(std::string& output, std::string_view input) {
  decode(input, [&](char32_t c, bool) { appendUtf8(output, c); });
}

}  // namespace cairnfield::url
