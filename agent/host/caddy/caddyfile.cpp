#include "agent/host/caddy/caddyfile.hpp"

#include "agent/base/json.hpp"
#include "agent/base/text.hpp"
#include "agent/base/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

namespace cairnfield::caddy {
namespace {

// What a character is to the Caddyfile reader, as far as it matters for one token.
enum class Kind { plain, blank, lineBreak, control, brace, quote, hash, comma, backslash, notUtf8 };

// The white space that ends a token: the Caddyfile reader splits at every Unicode space.
bool isUnicodeSpace(std::uint32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

Kind kindOf(std::uint32_t c) {
  if (c == '\n' || c == '\r') return Kind::lineBreak;
  if ((c < 0x20 && c != '\t') || c == 0x7F) return Kind::control;
  if (isUnicodeSpace(c)) return Kind::blank;
  switch (c) {
    case '{':
    case '}':
      return Kind::brace;
    case '"':
    case '`':
      return Kind::quote;
    case '#':
      return Kind::hash;
    case ',':
      return Kind::comma;
    // Outside quotes the reader takes a backslash as an escape: it drops it before a blank or "<"
    // and joins it with the brace or the line break that follows.
    case '\\':
      return Kind::backslash;
    default:
      return Kind::plain;
  }
}

// The kind of the code point at `index` of `text`, moving `index` past it. The reader would read
// bytes that are not UTF-8 as U+FFFD and so change the text: they are a kind of their own.
Kind nextKind(std::string_view text, std::size_t& index) {
  const utf8::Decoded decoded = utf8::decodeAt(text, index);
  index += decoded.length;
  return decoded.valid ? kindOf(decoded.codePoint) : Kind::notUtf8;
}

std::string_view reasonFor(Kind kind) {
  switch (kind) {
    case Kind::blank:
      return "it holds white space";
    case Kind::lineBreak:
      return "it holds a line break";
    case Kind::control:
      return "it holds a control character";
    case Kind::brace:
      return "it holds a brace";
    case Kind::quote:
      return "it holds a quote";
    case Kind::hash:
      return "it holds \"#\"";
    case Kind::comma:
      return "it holds a comma";
    case Kind::backslash:
      return "it holds a backslash";
    case Kind::notUtf8:
      return "it is not valid UTF-8";
    case Kind::plain:
      break;
  }
  return "";
}

// The text in double quotes with its control characters escaped, for error messages.
std::string shown(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

[[noreturn]] void refuse(std::string_view what, std::string_view text, std::string_view reason) {
  throw std::invalid_argument(std::string(what) + " " + shown(text) +
                              " cannot be written into a caddy file: " + std::string(reason));
}

std::string addressList(const std::vector<std::string>& addresses) {
  std::string list;
  for (const auto& address : addresses) {
    checkSiteAddress(address);
    if (!list.empty()) list += ", ";
    list += address;
  }
  return list;
}

std::string joinLines(const std::vector<std::string>& lines, std::string_view lineEnd) {
  std::string text;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    if (index > 0) text += lineEnd;
    text += lines[index];
  }
  return text;
}

}  // namespace

std::string caddyPath(std::string_view path) {
  std::string text(path);
  std::ranges::replace(text, '\\', '/');
  if (text.empty()) refuse("the path", path, "it is empty");
  bool blank = false;
  for (std::size_t index = 0; index < text.size();) {
    const Kind kind = nextKind(text, index);
    if (kind == Kind::blank) {
      blank = true;
    } else if (kind != Kind::plain && kind != Kind::comma) {
      refuse("the path", path, reasonFor(kind));
    }
  }
  // Inside double quotes only a backslash or a quote would be special, and neither is left. A word
  // that begins with "<<" and ends its line opens a heredoc: such a path is quoted as well.
  return blank || text.starts_with("<<") ? "\"" + text + "\"" : text;
}

void checkSiteAddress(std::string_view address) {
  if (address.empty()) refuse("the site address", address, "it is empty");
  for (std::size_t index = 0; index < address.size();) {
    const Kind kind = nextKind(address, index);
    if (kind != Kind::plain) refuse("the site address", address, reasonFor(kind));
  }
  // A site file begins with its first address, where the reader takes these forms for something
  // else: the whole configuration would fail to load, or the site would silently not be served.
  if (address.starts_with("\xEF\xBB\xBF")) {
    refuse("the site address", address, "it begins with a byte order mark, which the reader drops");
  }
  if (address == "import") refuse("the site address", address, "it reads as the import directive");
  if (address.starts_with('@')) refuse("the site address", address, "it reads as a request matcher");
  if (address.ends_with(')') && (address.starts_with('(') || address.starts_with("&("))) {
    refuse("the site address", address, "it reads as the name of a snippet or a route");
  }
}

namespace {

// The global Caddyfile with the `admin` line `adminLine` after its opening brace, or without one,
// and with its log rolled or not.
std::string globalText(const GlobalCaddyfileSettings& settings, std::optional<std::string> adminLine, bool rolled,
                       std::string_view lineEnd) {
  std::vector<std::string> lines{"{"};
  if (adminLine) lines.push_back(std::move(*adminLine));
  lines.emplace_back("  persist_config off");
  lines.emplace_back("  skip_install_trust");
  if (settings.developmentMode) {
    lines.emplace_back("  http_port 8080");
    lines.emplace_back("  auto_https off");
  }
  lines.emplace_back("  storage file_system {");
  lines.push_back("    root " + caddyPath(settings.storageRoot.string()));
  lines.emplace_back("  }");
  lines.emplace_back("  log {");
  if (rolled) {
    // Caddy rolls its own log as the applications' logs are rolled: 10 MiB per file, 4 older files.
    lines.push_back("    output file " + caddyPath(settings.logPath.string()) + " {");
    lines.emplace_back("      roll_size 10MiB");
    lines.emplace_back("      roll_keep 4");
    lines.emplace_back("    }");
  } else {
    lines.push_back("    output file " + caddyPath(settings.logPath.string()));
  }
  lines.emplace_back("  }");
  lines.emplace_back("}");
  lines.emplace_back("");
  lines.emplace_back("import sites/*.caddy");
  return joinLines(lines, lineEnd) + std::string(lineEnd);
}

}  // namespace

std::string globalCaddyfileText(const GlobalCaddyfileSettings& settings, std::string_view lineEnd) {
  if (settings.adminAddress.empty()) refuse("the admin address", settings.adminAddress, "it is empty");
  return globalText(settings, "  admin " + caddyPath(settings.adminAddress), true, lineEnd);
}

std::string unrolledGlobalCaddyfileText(const GlobalCaddyfileSettings& settings, std::string_view lineEnd) {
  if (settings.adminAddress.empty()) refuse("the admin address", settings.adminAddress, "it is empty");
  return globalText(settings, "  admin " + caddyPath(settings.adminAddress), false, lineEnd);
}

std::string earlierGlobalCaddyfileText(const GlobalCaddyfileSettings& settings, std::string_view lineEnd) {
  return globalText(settings, std::nullopt, false, lineEnd);
}

std::string staticSiteText(const std::vector<std::string>& addresses, const std::filesystem::path& rootDir, bool isSpa,
                           std::string_view lineEnd) {
  std::vector<std::string> lines{addressList(addresses) + " {", "  root * " + caddyPath(rootDir.string()),
                                 "  encode zstd gzip"};
  if (isSpa) lines.emplace_back("  try_files {path} /index.html");
  lines.emplace_back("  file_server");
  lines.emplace_back("}");
  return joinLines(lines, lineEnd);
}

std::string serverSiteText(const std::vector<std::string>& addresses, double port, std::string_view lineEnd) {
  const std::vector<std::string> lines{addressList(addresses) + " {",
                                       "  encode zstd gzip",
                                       "  reverse_proxy 127.0.0.1:" + numberText(port) + " {",
                                       "    lb_try_duration " + std::to_string(kProxyTryDuration.count()) + "ms",
                                       "    lb_try_interval " + std::to_string(kProxyTryInterval.count()) + "ms",
                                       "  }",
                                       "}"};
  return joinLines(lines, lineEnd);
}

}  // namespace cairnfield::caddy
