// Percent-encoding and -decoding of URL components.

#include "agent/base/text.hpp"
#include "agent/url/url.hpp"

#include <array>
#include <cstdint>

namespace cairnfield::url {
namespace {

// One bit per ASCII byte; bytes from 0x80 up are in every set.
using AsciiSet = std::array<std::uint64_t, 2>;

constexpr AsciiSet with(AsciiSet set, std::string_view bytes) {
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    set[b / 64] |= std::uint64_t{1} << (b % 64);
  }
  return set;
}

// C0 controls and DEL.
constexpr AsciiSet kC0Control = {0x00000000FFFFFFFFull, 0x8000000000000000ull};
constexpr AsciiSet kFragment = with(kC0Control, " \"<>`");
constexpr AsciiSet kQuery = with(kC0Control, " \"#<>");
constexpr AsciiSet kSpecialQuery = with(kQuery, "'");
constexpr AsciiSet kPath = with(kQuery, "?`{}");
constexpr AsciiSet kUserinfo = with(kPath, "/:;=@[\\]^|");
constexpr AsciiSet kComponent = with(kUserinfo, "$%&+,");

constexpr const AsciiSet& asciiSet(EncodeSet set) {
  switch (set) {
    case EncodeSet::c0Control:
      return kC0Control;
    case EncodeSet::fragment:
      return kFragment;
    case EncodeSet::query:
      return kQuery;
    case EncodeSet::specialQuery:
      return kSpecialQuery;
    case EncodeSet::path:
      return kPath;
    case EncodeSet::userinfo:
      return kUserinfo;
    case EncodeSet::component:
      return kComponent;
  }
  return kComponent;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

bool inEncodeSet(unsigned char byte, EncodeSet set) {
  if (byte >= 0x80) return true;
  const AsciiSet& bits = asciiSet(set);
  return (bits[byte / 64] >> (byte % 64)) & 1;
}

void appendPercentEncoded(std::string& output, std::string_view input, EncodeSet set) {
  for (const char c : input) {
    const auto byte = static_cast<unsigned char>(c);
    if (inEncodeSet(byte, set)) {
      output.push_back('%');
      output.push_back(kHexDigits[byte >> 4]);
      output.push_back(kHexDigits[byte & 0xF]);
    } else {
      output.push_back(c);
    }
  }
}

std::string percentEncode(std::string_view input, EncodeSet set) {
  std::string output;
  output.reserve(input.size());
  appendPercentEncoded(output, input, set);
  return output;
}

std::string percentDecode(std::string_view input) {
  std::string output;
  output.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && hexValue(input[i + 1]) >= 0 && hexValue(input[i + 2]) >= 0) {
      output.push_back(static_cast<char>(hexValue(input[i + 1]) * 16 + hexValue(input[i + 2])));
      i += 2;
    } else {
      output.push_back(input[i]);
    }
  }
  return output;
}

}  // namespace cairnfield::url
