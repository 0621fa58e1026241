// The URL record's accessors, setters and serialisation.

#include "agent/url/url.hpp"

#include "agent/base/utf8.hpp"

namespace cairnfield::url {
namespace {

// User information as the setters store it: text that is not valid UTF-8 is read with U+FFFD.
std::string encodeUserinfo(std::string_view value) {
  // Encoding goes byte by byte, so a stray byte 0xFF would be stored as "%FF"; sanitising first
  // turns it into U+FFFD, stored as "%EF%BF%BD".
  if (utf8::isValid(value)) return percentEncode(value, EncodeSet::userinfo);
  std::string sanitised;
  utf8::appendSanitised(sanitised, value);
  return percentEncode(sanitised, EncodeSet::userinfo);
}

}  // namespace

// Compares exactly, so the scheme must be lower case and come without its ":".
bool isSpecialScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> defaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::isSpecial() const { return isSpecialScheme(scheme_); }

std::string Url::href() const {
  std::string output = scheme_;
  output.push_back(':');
  if (host_) {
    output += "//";
    // A password without a user name still needs its separator: password "p" alone gives ":p@",
    // user name "u" alone gives "u@".
    if (!username_.empty() || !password_.empty()) {
      output += username_;
      if (!password_.empty()) {
        output.push_back(':');
        output += password_;
      }
      output.push_back('@');
    }
    output += *host_;
    if (port_) {
      output.push_back(':');
      output += std::to_string(*port_);
    }
  }
  // Without the "/." a path whose first segment is empty would read back as a host.
  if (!host_ && !opaquePath_ && path_.size() > 1 && path_[0].empty()) output += "/.";
  output += pathname();
  if (query_) {
    output.push_back('?');
    output += *query_;
  }
  if (fragment_) {
    output.push_back('#');
    output += *fragment_;
  }
  return output;
}

std::string Url::protocol() const { return scheme_ + ":"; }

std::string Url::host() const {
  if (!host_) return {};
  if (!port_) return *host_;
  return *host_ + ":" + std::to_string(*port_);
}

std::string Url::hostname() const { return host_.value_or(std::string()); }

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::pathname() const {
  if (opaquePath_) return path_.empty() ? std::string() : path_.front();
  std::string output;
  // The slash precedes each segment, so {"a", ""} gives "/a/" and no segments give an empty
  // string.
  for (const auto& segment : path_) {
    output.push_back('/');
    output += segment;
  }
  return output;
}

std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // The origin of a blob URL is that of the http(s) URL its path holds.
    const auto inner = parse(pathname());
    // The recursion ends after one level, because the inner scheme is http or https and not blob
    // again.
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    return scheme_ + "://" + host();
  }
  return "null";
}

void Url::setUsername(std::string_view value) {
  // The URL stays unchanged and the caller gets no signal. Otherwise the old name is replaced, and
  // an empty value removes it.
  if (!host_ || host_->empty() || scheme_ == "file") return;
  username_ = encodeUserinfo(value);
}

void Url::setPassword(std::string_view value) {
  if (!host_ || host_->empty() || scheme_ == "file") return;
  password_ = encodeUserinfo(value);
}

}  // namespace cairnfield::url
