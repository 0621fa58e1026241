// The host parser: bracketed IPv6 addresses, opaque hosts of non-special schemes, and domains,
// which become IPv4 addresses when they end in a number.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/base/text.hpp"
#include "agent/base/utf8.hpp"
#include "agent/url/host_idna.hpp"
#include "agent/url/url.hpp"

namespace cairnfield::url {
namespace {

using Ipv6Address = std::array<std::uint16_t, 8>;

bool isForbiddenHostCodePoint(char c) {
  // The explicit length of 17 is needed because the list begins with a NUL, at which a plain C
  // string would end.
  return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::string_view::npos;
}

// One part of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal ("0x"), or
// nothing. Values beyond 32 bits are capped: they fail later in any case.
std::optional<std::uint64_t> parseIpv4Number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    input.remove_prefix(2);
  } else if (input.size() >= 2 && input[0] == '0') {
    radix = 8;
    input.remove_prefix(1);
  }
  // Only a bare "0x" gets here with nothing left, and it counts as zero; a lone "0" is read as
  // decimal.
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : input) {
    const int digit = hexValue(c);
    // The radix check refuses digits that are hexadecimal but too large for the prefix, such as
    // the 8 in "08".
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    // The cap of 2^40 keeps the next multiplication by at most 16 well inside 64 bits, and is
    // still above every limit parseIpv4 tests against.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

// The result has at least one part, even for empty input, so callers may use back() unchecked. The
// parts are views into the input and must not outlive it.
std::vector<std::string_view> splitOnDots(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = input.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

// Whether the last label (ignoring one trailing dot) is a number, which makes the host an
// IPv4 address or a failure.
bool endsInANumber(std::string_view input) {
  std::vector<std::string_view> parts = splitOnDots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), isAsciiDigit)) return true;
  return parseIpv4Number(last).has_value();
}

std::optional<std::uint32_t> parseIpv4(std::string_view input) {
  std::vector<std::string_view> parts = splitOnDots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = parseIpv4Number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes the earlier ones leave. For "127.1" there are two numbers,
  // so the last must be below 2^24, and the result is 127 * 2^24 + 1, or 127.0.0.1. A single
  // number may take 32 bits, hence the 64-bit shift.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serializeIpv4(std::uint32_t address) {
  std::string output;
  for (int shift = 24; shift >= 0; shift -= 8) {
    output += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) output.push_back('.');
  }
  return output;
}

// Pieces are filled from the left into a zeroed array; when a "::" was seen, those after it are
// moved to the right end at the close.
std::optional<Ipv6Address> parseIpv6(std::string_view input) {
  Ipv6Address address{};
  std::size_t pieceIndex = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  const auto atEnd = [&] { return pointer >= input.size(); };

  if (at(pointer) == ':' && !atEnd()) {
    if (at(pointer + 1) != ':' || pointer + 1 >= input.size()) return std::nullopt;
    pointer += 2;
    // The "::" stands for at least one zero piece, which is counted here; compress is the index of
    // the first piece after it.
    compress = ++pieceIndex;
  }
  while (!atEnd()) {
    if (pieceIndex == 8) return std::nullopt;
    if (input[pointer] == ':') {
      // The single colon after a piece is consumed with that piece, so a colon found here belongs
      // to a "::", and only one is allowed.
      if (compress) return std::nullopt;
      ++pointer;
      compress = ++pieceIndex;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && !atEnd() && hexValue(input[pointer]) >= 0) {
      value = value * 0x10 + hexValue(input[pointer]);
      ++pointer;
      ++length;
    }
    if (!atEnd() && input[pointer] == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return std::nullopt;
      // The digits were read as hexadecimal, so the pointer goes back to read them again as
      // decimal.
      pointer -= length;
      // The IPv4 part takes two pieces, so it can start at index 6 at the latest.
      if (pieceIndex > 6) return std::nullopt;
      int numbersSeen = 0;
      while (!atEnd()) {
        std::optional<unsigned> ipv4Piece;
        if (numbersSeen > 0) {
          if (input[pointer] == '.' && numbersSeen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (atEnd() || !isAsciiDigit(input[pointer])) return std::nullopt;
        while (!atEnd() && isAsciiDigit(input[pointer])) {
          const unsigned number = input[pointer] - '0';
          if (!ipv4Piece) {
            ipv4Piece = number;
          } else if (*ipv4Piece == 0) {
            // A digit after a leading zero is refused, so "01" fails here, though parseIpv4 would
            // read it as octal.
            return std::nullopt;
          } else {
            ipv4Piece = *ipv4Piece * 10 + number;
          }
          if (*ipv4Piece > 255) return std::nullopt;
          ++pointer;
        }
        // Two numbers share a piece: 192 and 168 give 192 * 256 + 168, or 0xC0A8.
        address[pieceIndex] = static_cast<std::uint16_t>(address[pieceIndex] * 0x100 + *ipv4Piece);
        ++numbersSeen;
        if (numbersSeen == 2 || numbersSeen == 4) ++pieceIndex;
      }
      if (numbersSeen != 4) return std::nullopt;
      break;
    }
    if (!atEnd() && input[pointer] == ':') {
      ++pointer;
      // An address may not end in a single colon; a closing "::" is consumed in the branch above.
      if (atEnd()) return std::nullopt;
    } else if (!atEnd()) {
      return std::nullopt;
    }
    address[pieceIndex] = static_cast<std::uint16_t>(value);
    ++pieceIndex;
  }
  if (compress) {
    // For "1::2" the pieces are 1, 0, 2 with compress 2 and pieceIndex 3, so one swap moves the 2
    // from index 2 to index 7 and leaves zeros between.
    std::size_t swaps = pieceIndex - *compress;
    pieceIndex = 7;
    while (pieceIndex != 0 && swaps > 0) {
      std::swap(address[pieceIndex], address[*compress + swaps - 1]);
      --pieceIndex;
      --swaps;
    }
  } else if (pieceIndex != 8) {
    // Without a "::" all eight pieces must be written out.
    return std::nullopt;
  }
  return address;
}

// Lower-case hexadecimal pieces with the first longest run of two or more zero pieces as "::".
std::string serializeIpv6(const Ipv6Address& address) {
  std::optional<std::size_t> compress;
  // Starting at 1 keeps a single zero piece from being shortened, and the strict comparison below
  // keeps the first of equally long runs.
  std::size_t bestLength = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > bestLength) {
      bestLength = end - i;
      compress = i;
    }
    i = end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string output = "[";
  bool ignoreZero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignoreZero && address[i] == 0) continue;
    ignoreZero = false;
    if (compress == i) {
      // A piece before the run has already written its own colon, so one more completes the "::";
      // at index 0 both are needed.
      output += i == 0 ? "::" : ":";
      ignoreZero = true;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (address[i] >> shift) & 0xF;
      // Leading zeros are dropped, but the last digit is written even when it is 0, so a zero
      // piece gives "0".
      if (leading && digit == 0 && shift > 0) continue;
      leading = false;
      output.push_back(kHex[digit]);
    }
    if (i != 7) output.push_back(':');
  }
  output.push_back(']');
  return output;
}

std::optional<std::string> parseOpaqueHost(std::string_view input) {
  if (std::any_of(input.begin(), input.end(), isForbiddenHostCodePoint)) return std::nullopt;
  // An opaque host is neither decoded nor lower-cased, and a "%" in it is not refused.
  return percentEncode(input, EncodeSet::c0Control);
}

}  // namespace

std::optional<std::string> parseHost(std::string_view input, bool isOpaque) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return std::nullopt;
    const auto address = parseIpv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serializeIpv6(*address);
  }
  // Brackets are dealt with before this, so IPv6 addresses are parsed alike for both kinds of
  // host.
  if (isOpaque) return parseOpaqueHost(input);
  if (input.empty()) return std::nullopt;
  // Decoding comes before the domain checks so that they see the real characters: "a%2Fb" becomes
  // "a/b", which domainToAscii refuses.
  const std::u32string domain = utf8::decode(percentDecode(input));
  auto asciiDomain = domainToAscii(domain);
  if (!asciiDomain) return std::nullopt;
  // The test runs on the ASCII form, so full-width digits, which the mapping turns into plain
  // ones, also lead to an IPv4 address.
  if (endsInANumber(*asciiDomain)) {
    const auto address = parseIpv4(*asciiDomain);
    if (!address) return std::nullopt;
    return serializeIpv4(*address);
  }
  return asciiDomain;
}

}  // namespace cairnfield::url
