// The Caddyfile writers. Whatever paths, site addresses and port they are given, the text they
// write is refused or, read back by the web server's lexical rules (below), gives exactly the
// tokens intended, each on its intended line: no value adds a token, a brace, a line, a comment
// or a heredoc of its own, and no site address is read as a directive or a snippet.
//
// The first byte picks the writer and its switches; the rest holds the values, separated by 0xFF
// bytes: the storage root, the log path and the admin address of the global Caddyfile; the root
// directory and the addresses of a static site; the port (decimal digits, or else the bytes of a
// double) and the addresses of a server site.

#include <bit>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/base/text.hpp"
#include "agent/host/caddy/caddyfile.hpp"
#include "agent/platform/platform.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using namespace cairnfield;
using fuzz::require;

// One token as the reader sees it: its text and the line that it starts on.
struct Token {
  std::string text;
  int line = 0;

  bool operator==(const Token&) const = default;
};

// A code point as Go reads UTF-8: a well-formed sequence, or U+FFFD for one byte of anything else.
char32_t readRune(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t index) { return static_cast<unsigned char>(text[index]); };
  const unsigned char first = byte(at);
  if (first < 0x80) {
    ++at;
    return first;
  }
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    if (first == 0xE0) low = 0xA0;
    if (first == 0xED) high = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;
  }
  bool wellFormed = length > 0 && at + length <= text.size();
  for (std::size_t i = 1; wellFormed && i < length; ++i) {
    const unsigned char next = byte(at + i);
    wellFormed = i == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
  }
  if (!wellFormed) {
    ++at;
    return 0xFFFD;
  }
  char32_t rune = first & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) rune = rune << 6 | (byte(at + i) & 0x3F);
  at += length;
  return rune;
}

void appendUtf8(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | rune >> 6);
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | rune >> 12);
    out += static_cast<char>(0x80 | (rune >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | rune >> 18);
    out += static_cast<char>(0x80 | (rune >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (rune >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

// Go's unicode.IsSpace.
bool isSpace(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The Caddyfile's lexical rules: a byte order mark at the start is dropped; tokens are separated
// by white space; a token that starts with a double quote or a backquote runs to the matching
// quote, across blanks and lines, and inside double quotes \" is a quote; outside quotes a
// backslash escapes the next character (a line break so escaped continues the line, an escaped
// "<" is kept alone, anything else keeps the backslash); "#" at the start of a token comments out
// the rest of the line; carriage returns outside quotes are ignored. A token that starts with
// "<<" and reaches the end of its line opens a heredoc, which the writers never mean to write:
// that gives nothing.
std::optional<std::vector<Token>> tokenize(std::string_view text) {
  std::u32string runes;
  for (std::size_t at = 0; at < text.size();) runes += readRune(text, at);
  std::size_t position = !runes.empty() && runes[0] == 0xFEFF ? 1 : 0;
  int line = 1;
  int skippedLines = 0;
  std::vector<Token> tokens;

  while (true) {
    std::u32string value;
    int tokenLine = line;
    bool comment = false, quoted = false, backquoted = false, heredocEscaped = false, escaped = false;
    bool made = false;
    while (!made) {
      if (position == runes.size()) {
        if (value.empty()) return tokens;
        made = true;
        break;
      }
      const char32_t c = runes[position++];
      if (!quoted && !backquoted && !heredocEscaped && value.size() > 1 && value.starts_with(U"<<")) {
        if (c == ' ') {
          made = true;
        } else if (c == '\n') {
          return std::nullopt;
        } else if (c != '\r') {
          value += c;
        }
        continue;
      }
      if (!escaped && !backquoted && c == '\\') {
        escaped = true;
        continue;
      }
      if (quoted || backquoted) {
        if (quoted && escaped) {
          if (c != '"') value += '\\';
          escaped = false;
        } else if ((quoted && c == '"') || (backquoted && c == '`')) {
          made = true;
          continue;
        }
        if (c == '\n') {
          line += 1 + skippedLines;
          skippedLines = 0;
        }
        value += c;
        continue;
      }
      if (isSpace(c)) {
        if (c == '\r') continue;
        if (c == '\n') {
          if (escaped) {
            ++skippedLines;
            escaped = false;
          } else {
            line += 1 + skippedLines;
            skippedLines = 0;
          }
          comment = false;
        }
        if (!value.empty()) made = true;
        continue;
      }
      if (c == '#' && value.empty()) comment = true;
      if (comment) continue;
      if (value.empty()) {
        tokenLine = line;
        if (c == '"') {
          quoted = true;
          continue;
        }
        if (c == '`') {
          backquoted = true;
          continue;
        }
      }
      if (escaped) {
        if (c == '<') {
          heredocEscaped = true;
        } else {
          value += '\\';
        }
        escaped = false;
      }
      value += c;
    }
    Token token{.line = tokenLine};
    for (const char32_t rune : value) appendUtf8(token.text, rune);
    tokens.push_back(std::move(token));
  }
}

// The tokens of `lines`, the first on line 1; an empty line holds none.
std::vector<Token> numbered(const std::vector<std::vector<std::string>>& lines) {
  std::vector<Token> tokens;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    for (const auto& text : lines[index]) tokens.push_back(Token{text, static_cast<int>(index) + 1});
  }
  return tokens;
}

void requireTokens(const std::string& text, const std::vector<std::vector<std::string>>& lines) {
  const auto tokens = tokenize(text);
  require(tokens.has_value(), "the text opens no heredoc");
  if (*tokens != numbered(lines)) {
    std::fprintf(stderr, "read:\n");
    for (const auto& token : *tokens) std::fprintf(stderr, "  %d [%s]\n", token.line, token.text.c_str());
    require(false, "the text reads as exactly the intended tokens");
  }
}

// A path as the writers mean it: every backslash a slash.
std::string pathToken(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

bool isBlockName(std::string_view key) { return key.ends_with(')') && (key.starts_with('(') || key.starts_with("&(")); }

// The address line of a site: the addresses, all but the last followed by a comma, then "{".
// Read as the first line of a file, "import" is a directive, a lone "(name)" or "&(name)" names
// a snippet or a route, and a key starting with "@" is a matcher.
std::vector<std::string> addressLine(const std::vector<std::string>& addresses) {
  require(addresses.front() != "import", "the first address is no import directive");
  require(addresses.size() > 1 || !isBlockName(addresses.front()), "a lone address names no snippet or route");
  std::vector<std::string> line;
  for (std::size_t index = 0; index < addresses.size(); ++index) {
    require(!addresses[index].starts_with('@'), "an address is no matcher");
    line.push_back(addresses[index] + (index + 1 < addresses.size() ? "," : ""));
  }
  line.emplace_back("{");
  return line;
}

std::vector<std::string> fieldsOf(std::string_view rest) {
  std::vector<std::string> fields;
  while (true) {
    const auto separator = rest.find('\xFF');
    fields.emplace_back(rest.substr(0, separator));
    if (separator == std::string_view::npos) return fields;
    rest.remove_prefix(separator + 1);
  }
}

double portOf(const std::string& field) {
  if (!field.empty() && field.size() <= 6 && field.find_first_not_of("0123456789") == std::string::npos) {
    return std::stod(field);
  }
  char bytes[sizeof(double)] = {};
  std::memcpy(bytes, field.data(), std::min(field.size(), sizeof bytes));
  return std::bit_cast<double>(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t switches = data[0];
  const bool developmentMode = switches & 0x08;
  const std::string_view lineEnd = host::lineEndFor(switches & 0x10 ? host::kWindows : host::kLinux);
  const bool isSpa = switches & 0x20;
  const std::vector<std::string> fields = fieldsOf(fuzz::asText(data + 1, size - 1));
  const std::vector<std::string> addresses(fields.begin() + 1, fields.end());

  try {
    switch (switches % 3) {
      case 0: {
        caddy::GlobalCaddyfileSettings settings;
        settings.developmentMode = developmentMode;
        settings.storageRoot = fields[0];
        settings.logPath = fields.size() > 1 ? fields[1] : "/log";
        settings.adminAddress = fields.size() > 2 ? fields[2] : "unix/@admin";
        const std::string text = caddy::globalCaddyfileText(settings, lineEnd);
        std::vector<std::vector<std::string>> lines{
            {"{"}, {"admin", pathToken(settings.adminAddress)}, {"persist_config", "off"}, {"skip_install_trust"}};
        if (developmentMode) {
          lines.push_back({"http_port", "8080"});
          lines.push_back({"auto_https", "off"});
        }
        lines.push_back({"storage", "file_system", "{"});
        lines.push_back({"root", pathToken(fields[0])});
        lines.push_back({"}"});
        lines.push_back({"log", "{"});
        lines.push_back({"output", "file", pathToken(settings.logPath.string()), "{"});
        lines.push_back({"roll_size", "10MiB"});
        lines.push_back({"roll_keep", "4"});
        lines.push_back({"}"});
        lines.push_back({"}"});
        lines.push_back({"}"});
        lines.push_back({});
        lines.push_back({"import", "sites/*.caddy"});
        requireTokens(text, lines);
        break;
      }
      case 1: {
        if (addresses.empty()) return 0;
        const std::string text = caddy::staticSiteText(addresses, fields[0], isSpa, lineEnd) + std::string(lineEnd);
        std::vector<std::vector<std::string>> lines{
            addressLine(addresses), {"root", "*", pathToken(fields[0])}, {"encode", "zstd", "gzip"}};
        if (isSpa) lines.push_back({"try_files", "{path}", "/index.html"});
        lines.push_back({"file_server"});
        lines.push_back({"}"});
        requireTokens(text, lines);
        break;
      }
      default: {
        if (addresses.empty()) return 0;
        const double port = portOf(fields[0]);
        const std::string text = caddy::serverSiteText(addresses, port, lineEnd) + std::string(lineEnd);
        requireTokens(text, {addressLine(addresses),
                             {"encode", "zstd", "gzip"},
                             {"reverse_proxy", "127.0.0.1:" + numberText(port), "{"},
                             {"lb_try_duration", std::to_string(caddy::kProxyTryDuration.count()) + "ms"},
                             {"lb_try_interval", std::to_string(caddy::kProxyTryInterval.count()) + "ms"},
                             {"}"},
                             {"}"}});
        break;
      }
    }
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
