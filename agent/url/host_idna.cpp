// UTS #46 ToASCII for the host parser.
//
// libidn2 holds the UTS #46 mapping table but applies IDNA2008 rules on top of it that URL hosts
// must not have (symbols such as U+2603 are refused, hyphens at the edges or in positions 3-4
// and long labels are errors). So libidn2 serves only as the mapping table, asked one code point
// at a time, and the processing steps (normalisation, labels, Punycode, validity, joiners, bidi)
// run here on libunistring's character properties.

#include "agent/url/host_idna.hpp"

#include <idn2.h>
#include <unictype.h>
#include <uninorm.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "agent/base/utf8.hpp"

namespace cairnfield::url {
namespace {

// Punycode parameters of RFC 3492.
constexpr std::uint32_t kBase = 36;
constexpr std::uint32_t kTMin = 1;
constexpr std::uint32_t kTMax = 26;
constexpr std::uint32_t kSkew = 38;
constexpr std::uint32_t kDamp = 700;
constexpr std::uint32_t kInitialBias = 72;
constexpr std::uint32_t kInitialN = 128;
constexpr std::uint64_t kMaxInt = 0xFFFFFFFF;

std::uint32_t adapt(std::uint64_t delta, std::uint64_t numPoints, bool firstTime) {
  delta = firstTime ? delta / kDamp : delta / 2;
  delta += delta / numPoints;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return static_cast<std::uint32_t>(k + (kBase - kTMin + 1) * delta / (delta + kSkew));
}

std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
  if (k <= bias) return kTMin;
  if (k >= bias + kTMax) return kTMax;
  return k - bias;
}

char encodeDigit(std::uint64_t digit) { return static_cast<char>(digit < 26 ? 'a' + digit : '0' + (digit - 26)); }

int decodeDigit(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '0' && c <= '9') return c - '0' + 26;
  return -1;
}

// The four code points that transitional processing would map and ours keeps.
bool isDeviation(char32_t c) { return c == 0xDF || c == 0x3C2 || c == 0x200C || c == 0x200D; }

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// The UTS #46 mapping of one non-ASCII code point, or nothing when it is disallowed. libidn2 maps
// the probe "0<c>0": the digits keep label-edge rules and combining-mark rules from firing on the
// probe itself and never compose with a neighbour. Transitional mode skips the IDNA2008 checks;
// the deviations it would also map never reach this function.
std::optional<std::u32string> mapWithLibidn2(char32_t c) {
  std::string probe = "0";
  utf8::append(probe, c);
  probe.push_back('0');
  uint8_t* raw = nullptr;
  if (idn2_lookup_u8(reinterpret_cast<const uint8_t*>(probe.c_str()), &raw, IDN2_TRANSITIONAL) != IDN2_OK) {
    return std::nullopt;
  }
  const std::unique_ptr<uint8_t, FreeDeleter> owned(raw);
  const std::string_view mapped(reinterpret_cast<const char*>(raw));
  std::u32string result;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(mapped.find('.', start), mapped.size());
    const std::string_view label = mapped.substr(start, end - start);
    if (label.starts_with("xn--")) {
      auto decoded = punycodeDecode(label.substr(4));
      if (!decoded) return std::nullopt;
      result += *decoded;
    } else {
      result.append(label.begin(), label.end());
    }
    if (end == mapped.size()) break;
    result.push_back(U'.');
    start = end + 1;
  }
  if (result.size() < 2 || result.front() != U'0' || result.back() != U'0') return std::nullopt;
  return result.substr(1, result.size() - 2);
}

// UTS #46 mapping step for one code point (UseSTD3ASCIIRules off, non-transitional).
std::optional<std::u32string> mapCodePoint(char32_t c) {
  if (c < 0x80) return std::u32string(1, c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c);
  if (isDeviation(c)) return std::u32string(1, c);
  return mapWithLibidn2(c);
}

std::u32string toNfc(std::u32string_view text) {
  if (text.empty()) return {};
  std::size_t length = 0;
  const std::unique_ptr<uint32_t, FreeDeleter> normalised(
      u32_normalize(UNINORM_NFC, reinterpret_cast<const uint32_t*>(text.data()), text.size(), nullptr, &length));
  if (!normalised) throw std::bad_alloc();
  return std::u32string(reinterpret_cast<const char32_t*>(normalised.get()), length);
}

// A code point with the UTS #46 status "valid" (or "deviation") maps to itself.
bool hasValidStatus(char32_t c) {
  if (c < 0x80) return !(c >= U'A' && c <= U'Z');
  const auto mapped = mapCodePoint(c);
  return mapped && mapped->size() == 1 && (*mapped)[0] == c;
}

// The ContextJ rules of RFC 5892, appendix A.1 and A.2.
bool passesContextJ(std::u32string_view label) {
  for (std::size_t i = 0; i < label.size(); ++i) {
    const char32_t c = label[i];
    if (c != 0x200C && c != 0x200D) continue;
    if (i > 0 && uc_combining_class(label[i - 1]) == UC_CCC_VR) continue;
    if (c == 0x200D) return false;
    // Zero width non-joiner between a left- or dual-joining and a right- or dual-joining
    // character, with transparent ones skipped on both sides.
    std::size_t before = i;
    while (before > 0 && uc_joining_type(label[before - 1]) == UC_JOINING_TYPE_T) --before;
    if (before == 0) return false;
    const int left = uc_joining_type(label[before - 1]);
    if (left != UC_JOINING_TYPE_L && left != UC_JOINING_TYPE_D) return false;
    std::size_t after = i + 1;
    while (after < label.size() && uc_joining_type(label[after]) == UC_JOINING_TYPE_T) ++after;
    if (after == label.size()) return false;
    const int right = uc_joining_type(label[after]);
    if (right != UC_JOINING_TYPE_R && right != UC_JOINING_TYPE_D) return false;
  }
  return true;
}

bool isRtlLabel(std::u32string_view label) {
  return std::any_of(label.begin(), label.end(), [](char32_t c) {
    const int bidi = uc_bidi_class(c);
    return bidi == UC_BIDI_R || bidi == UC_BIDI_AL || bidi == UC_BIDI_AN;
  });
}

// The six conditions of RFC 5893, section 2.
bool passesBidiRule(std::u32string_view label) {
  if (label.empty()) return true;
  const int first = uc_bidi_class(label.front());
  const bool rtl = first == UC_BIDI_R || first == UC_BIDI_AL;
  if (!rtl && first != UC_BIDI_L) return false;
  std::size_t last = label.size();
  while (last > 0 && uc_bidi_class(label[last - 1]) == UC_BIDI_NSM) --last;
  if (last == 0) return false;
  const int end = uc_bidi_class(label[last - 1]);
  bool hasEn = false;
  bool hasAn = false;
  for (const char32_t c : label) {
    const int bidi = uc_bidi_class(c);
    hasEn = hasEn || bidi == UC_BIDI_EN;
    hasAn = hasAn || bidi == UC_BIDI_AN;
    const bool common = bidi == UC_BIDI_EN || bidi == UC_BIDI_ES || bidi == UC_BIDI_CS || bidi == UC_BIDI_ET ||
                        bidi == UC_BIDI_ON || bidi == UC_BIDI_BN || bidi == UC_BIDI_NSM;
    if (rtl && !(common || bidi == UC_BIDI_R || bidi == UC_BIDI_AL || bidi == UC_BIDI_AN)) return false;
    if (!rtl && !(common || bidi == UC_BIDI_L)) return false;
  }
  if (rtl) {
    if (hasEn && hasAn) return false;
    return end == UC_BIDI_R || end == UC_BIDI_AL || end == UC_BIDI_EN || end == UC_BIDI_AN;
  }
  return end == UC_BIDI_L || end == UC_BIDI_EN;
}

// Validity criteria of UTS #46 section 4.1 that do not depend on the other labels.
bool isValidLabel(std::u32string_view label, bool decodedFromPunycode) {
  if (label.empty()) return true;
  if (label.starts_with(U"xn--")) return false;
  if (uc_is_general_category(label.front(), UC_CATEGORY_M)) return false;
  if (decodedFromPunycode) {
    // Mapped labels are valid and normalised by construction; decoded ones must be checked.
    if (toNfc(label) != label) return false;
    if (!std::all_of(label.begin(), label.end(), hasValidStatus)) return false;
  }
  return passesContextJ(label);
}

// Forbidden host code points plus C0 controls, "%" and DEL.
bool isForbiddenDomainCodePoint(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte == 0x7F) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

bool isAsciiWithoutALabels(std::u32string_view domain) {
  if (!std::all_of(domain.begin(), domain.end(), [](char32_t c) { return c < 0x80; })) return false;
  std::size_t start = 0;
  while (start <= domain.size()) {
    const auto rest = domain.substr(start);
    if (rest.size() >= 4 && (rest[0] == U'x' || rest[0] == U'X') && (rest[1] == U'n' || rest[1] == U'N') &&
        rest[2] == U'-' && rest[3] == U'-') {
      return false;
    }
    const std::size_t dot = domain.find(U'.', start);
    if (dot == std::u32string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

std::optional<std::string> toAscii(std::u32string_view domain) {
  if (isAsciiWithoutALabels(domain)) {
    // Every step of the processing is the identity here except lower-casing.
    std::string result;
    result.reserve(domain.size());
    for (const char32_t c : domain) {
      result.push_back(static_cast<char>(c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c));
    }
    return result;
  }

  std::u32string mapped;
  mapped.reserve(domain.size());
  for (const char32_t c : domain) {
    const auto replacement = mapCodePoint(c);
    if (!replacement) return std::nullopt;
    mapped += *replacement;
  }
  const std::u32string normalised = toNfc(mapped);

  std::vector<std::u32string> labels;
  for (std::size_t start = 0;;) {
    const std::size_t dot = std::min(normalised.find(U'.', start), normalised.size());
    std::u32string label = normalised.substr(start, dot - start);
    bool decoded = false;
    if (label.starts_with(U"xn--")) {
      if (!std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; })) return std::nullopt;
      auto unicode = punycodeDecode(std::string(label.begin() + 4, label.end()));
      if (!unicode || unicode->empty()) return std::nullopt;
      if (std::all_of(unicode->begin(), unicode->end(), [](char32_t c) { return c < 0x80; })) return std::nullopt;
      label = std::move(*unicode);
      decoded = true;
    }
    if (!isValidLabel(label, decoded)) return std::nullopt;
    labels.push_back(std::move(label));
    if (dot == normalised.size()) break;
    start = dot + 1;
  }

  if (std::any_of(labels.begin(), labels.end(), [](const auto& l) { return isRtlLabel(l); }) &&
      !std::all_of(labels.begin(), labels.end(), [](const auto& l) { return passesBidiRule(l); })) {
    return std::nullopt;
  }

  std::string result;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) result.push_back('.');
    const auto& label = labels[i];
    if (std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; })) {
      result.append(label.begin(), label.end());
      continue;
    }
    const auto encoded = punycodeEncode(label);
    if (!encoded) return std::nullopt;
    result += "xn--";
    result += *encoded;
  }
  return result;
}

}  // namespace

std::optional<std::string> punycodeEncode(std::u32string_view label) {
  std::string output;
  for (const char32_t c : label) {
    if (c < 0x80) output.push_back(static_cast<char>(c));
  }
  const std::uint64_t basicCount = output.size();
  std::uint64_t handled = basicCount;
  if (basicCount > 0) output.push_back('-');
  std::uint64_t n = kInitialN;
  std::uint64_t delta = 0;
  std::uint32_t bias = kInitialBias;
  while (handled < label.size()) {
    std::uint64_t m = kMaxInt + 1;
    for (const char32_t c : label) {
      if (c >= n && c < m) m = c;
    }
    if (m - n > (kMaxInt - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (const char32_t c : label) {
      if (c < n && ++delta > kMaxInt) return std::nullopt;
      if (c != n) continue;
      std::uint64_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        const std::uint32_t t = threshold(k, bias);
        if (q < t) break;
        output.push_back(encodeDigit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      output.push_back(encodeDigit(q));
      bias = adapt(delta, handled + 1, handled == basicCount);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return output;
}

std::optional<std::u32string> punycodeDecode(std::string_view encoded) {
  std::u32string output;
  const std::size_t delimiter = encoded.rfind('-');
  std::size_t in = 0;
  if (delimiter != std::string_view::npos && delimiter > 0) {
    for (std::size_t j = 0; j < delimiter; ++j) {
      const auto c = static_cast<unsigned char>(encoded[j]);
      if (c >= 0x80) return std::nullopt;
      output.push_back(c);
    }
    in = delimiter + 1;
  }
  std::uint64_t n = kInitialN;
  std::uint64_t i = 0;
  std::uint32_t bias = kInitialBias;
  while (in < encoded.size()) {
    const std::uint64_t oldI = i;
    std::uint64_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (in >= encoded.size()) return std::nullopt;
      const int digit = decodeDigit(encoded[in++]);
      if (digit < 0) return std::nullopt;
      if (static_cast<std::uint64_t>(digit) > (kMaxInt - i) / w) return std::nullopt;
      i += digit * w;
      const std::uint32_t t = threshold(k, bias);
      if (static_cast<std::uint32_t>(digit) < t) break;
      if (w > kMaxInt / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    const std::uint64_t length = output.size() + 1;
    bias = adapt(i - oldI, length, oldI == 0);
    if (i / length > kMaxInt - n) return std::nullopt;
    n += i / length;
    i %= length;
    if (n < 0x80 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    output.insert(output.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
    ++i;
  }
  return output;
}

std::optional<std::string> domainToAscii(std::u32string_view domain) {
  auto result = toAscii(domain);
  if (!result || result->empty()) return std::nullopt;
  if (std::any_of(result->begin(), result->end(), isForbiddenDomainCodePoint)) return std::nullopt;
  return result;
}

}  // namespace cairnfield::url
