// The basic URL parser: a state machine over the input, which is first trimmed of leading and
// trailing C0 controls and spaces, cleared of tabs and newlines and read as UTF-8. Every
// decision of the machine is about ASCII, so it walks bytes; bytes of other code points are
// only ever copied or percent-encoded, which for UTF-8 is the same per byte as per code point.

#include <cstddef>

#include "agent/base/text.hpp"
#include "agent/base/utf8.hpp"
#include "agent/url/url.hpp"

namespace cairnfield::url {
namespace {

// Turns a string, with an optional base URL, into a Url record or nothing. parse() cleans the
// input and gives it to a Parser, whose run() feeds step() the byte under pointer_ and then
// advances, until the end of input has been handled too. The steps share state_, buffer_ with the
// text being collected, and three flags for the authority. A step that wants its byte read again
// by the next state moves pointer_ back by one, which cancels the advance. Results go into url_
// along the way, and a false from step() discards them.
constexpr int kEof = -1;

enum class State {
  schemeStart,
  scheme,
  noScheme,
  specialRelativeOrAuthority,
  pathOrAuthority,
  relative,
  relativeSlash,
  specialAuthoritySlashes,
  specialAuthorityIgnoreSlashes,
  authority,
  host,
  port,
  file,
  fileSlash,
  fileHost,
  pathStart,
  path,
  opaquePath,
  query,
  fragment,
};

// Accepts "C:" and also "C|", which the path state rewrites to "C:".
bool isWindowsDriveLetter(std::string_view s) {
  return s.size() == 2 && isAsciiAlpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool isNormalizedWindowsDriveLetter(std::string_view s) { return isWindowsDriveLetter(s) && s[1] == ':'; }

// The letter must fill a whole segment: "C:/x" and "C|" match, "C:x" does not.
bool startsWithWindowsDriveLetter(std::string_view s) {
  return s.size() >= 2 && isWindowsDriveLetter(s.substr(0, 2)) &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

// The path is split without being decoded, so an encoded dot has to be recognised as well.
bool isSingleDotSegment(std::string_view s) { return s == "." || equalsIgnoreCase(s, "%2e"); }

bool isDoubleDotSegment(std::string_view s) {
  return s == ".." || equalsIgnoreCase(s, ".%2e") || equalsIgnoreCase(s, "%2e.") || equalsIgnoreCase(s, "%2e%2e");
}

// Without the cast, bytes from 0x80 up would be negative where char is signed, and would be
// trimmed as controls.
bool isC0ControlOrSpace(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool isTabOrNewline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Runs the state machine once; a friend of Url so that it can fill in the record.
class Parser {
 public:
  // Holds a view and a pointer, not copies: the input and the base must outlive run().
  Parser(std::string_view input, const Url* base) : input_(input), base_(base) {}

  std::optional<Url> run();

 private:
  // Bytes come back as 0 to 255, so not even 0xFF can be confused with kEof.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < input_.size() ? static_cast<unsigned char>(input_[i]) : kEof;
  }
  // The input after the current code point.
  std::string_view remaining() const {
    // At the end of input `next` is one past the size, where substr would throw; the result is
    // then empty.
    const auto next = static_cast<std::size_t>(pointer_ + 1);
    return next <= input_.size() ? input_.substr(next) : std::string_view();
  }
  // The input from the current code point on.
  std::string_view fromPointer() const {
    const auto here = static_cast<std::size_t>(pointer_);
    return here <= input_.size() ? input_.substr(here) : std::string_view();
  }
  // At "?" or "#": starts an empty query or fragment and moves to its state.
  bool beginQueryOrFragment(int c) {
    if (c == '?') {
      // The query and fragment states dereference these optionals, so they must hold a string
      // before the state changes.
      url_.query_ = std::string();
      state_ = State::query;
      return true;
    }
    if (c == '#') {
      url_.fragment_ = std::string();
      state_ = State::fragment;
      return true;
    }
    return false;
  }

  void shortenPath() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && isNormalizedWindowsDriveLetter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }
  void copyAuthorityFromBase() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }
  bool specialBackslash(int c) const { return url_.isSpecial() && c == '\\'; }
  // Parses the buffer as the host; false when that fails.
  bool takeHost() {
    auto host = parseHost(buffer_, !url_.isSpecial());
    if (!host) return false;
    url_.host_ = std::move(*host);
    // The port state collects its digits in the same buffer and must find it empty.
    buffer_.clear();
    return true;
  }
  // Applies one step of the state machine to `c`; false when the URL is invalid.
  bool step(int c);

  std::string_view input_;
  const Url* base_;
  Url url_;
  State state_ = State::schemeStart;
  std::string buffer_;
  // Signed, because a step may leave it at -1, from where run() advances to 0.
  std::ptrdiff_t pointer_ = 0;
  bool atSignSeen_ = false;
  // While set, a ":" belongs to the bracketed address and does not start a port.
  bool insideBrackets_ = false;
  // Set by the first ":" of the credentials; later colons are part of the password.
  bool passwordTokenSeen_ = false;
};

std::optional<Url> Parser::run() {
  for (;;) {
    if (!step(at(pointer_))) return std::nullopt;
    if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
    ++pointer_;
  }
  // Moves the record out, so a Parser is good for one run.
  return std::move(url_);
}

bool Parser::step(int c) {
  switch (state_) {
    case State::schemeStart:
      if (isAsciiAlpha(c)) {
        buffer_.push_back(toLowerAscii(static_cast<char>(c)));
        state_ = State::scheme;
      } else {
        state_ = State::noScheme;
        --pointer_;
      }
      return true;

    case State::scheme:
      if (isAsciiAlpha(c) || isAsciiDigit(c) || c == '+' || c == '-' || c == '.') {
        buffer_.push_back(toLowerAscii(static_cast<char>(c)));
      } else if (c == ':') {
        url_.scheme_ = std::move(buffer_);
        buffer_.clear();
        if (url_.scheme_ == "file") {
          state_ = State::file;
        } else if (url_.isSpecial() && base_ && base_->scheme_ == url_.scheme_) {
          state_ = State::specialRelativeOrAuthority;
        } else if (url_.isSpecial()) {
          state_ = State::specialAuthoritySlashes;
        } else if (remaining().starts_with('/')) {
          state_ = State::pathOrAuthority;
          // Skips the slash that remaining() has just seen.
          ++pointer_;
        } else {
          // The opaquePath state appends to this one element, so it must exist beforehand.
          url_.path_.assign(1, std::string());
          url_.opaquePath_ = true;
          state_ = State::opaquePath;
        }
      } else {
        // Not a scheme after all: start over from the first code point.
        buffer_.clear();
        // With pointer_ at -1 the advance in run() lands on the first byte. "foo/bar" gets here at
        // its slash, with "foo" already in the buffer.
        state_ = State::noScheme;
        pointer_ = -1;
      }
      return true;

    case State::noScheme:
      // An opaque path cannot be resolved against; only a fragment can be added. With the base
      // "mailto:a", "#x" gives "mailto:a#x" and "x" fails.
      if (!base_ || (base_->opaquePath_ && c != '#')) return false;
      if (base_->opaquePath_) {
        url_.scheme_ = base_->scheme_;
        url_.path_ = base_->path_;
        url_.opaquePath_ = true;
        url_.query_ = base_->query_;
        url_.fragment_ = std::string();
        state_ = State::fragment;
      } else if (base_->scheme_ != "file") {
        state_ = State::relative;
        --pointer_;
      } else {
        state_ = State::file;
        --pointer_;
      }
      return true;

    case State::specialRelativeOrAuthority:
      if (c == '/' && remaining().starts_with('/')) {
        state_ = State::specialAuthorityIgnoreSlashes;
        ++pointer_;
      } else {
        state_ = State::relative;
        --pointer_;
      }
      return true;

    case State::pathOrAuthority:
      if (c == '/') {
        state_ = State::authority;
      } else {
        state_ = State::path;
        --pointer_;
      }
      return true;

    case State::relative:
      // Must precede the test below, because specialBackslash() looks at the scheme of url_.
      url_.scheme_ = base_->scheme_;
      if (c == '/' || specialBackslash(c)) {
        state_ = State::relativeSlash;
      } else {
        copyAuthorityFromBase();
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (!beginQueryOrFragment(c) && c != kEof) {
          url_.query_.reset();
          shortenPath();
          state_ = State::path;
          --pointer_;
        }
      }
      return true;

    case State::relativeSlash:
      if (url_.isSpecial() && (c == '/' || c == '\\')) {
        state_ = State::specialAuthorityIgnoreSlashes;
      } else if (c == '/') {
        state_ = State::authority;
      } else {
        // The base path is not copied: "/x" keeps the host and replaces the whole path.
        copyAuthorityFromBase();
        state_ = State::path;
        --pointer_;
      }
      return true;

    case State::specialAuthoritySlashes:
      state_ = State::specialAuthorityIgnoreSlashes;
      if (c == '/' && remaining().starts_with('/')) {
        ++pointer_;
      } else {
        --pointer_;
      }
      return true;

    case State::specialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') {
        state_ = State::authority;
        --pointer_;
      }
      return true;

    case State::authority:
      if (c == '@') {
        // A further "@" shows that the previous one belonged to the credentials. In "a@b@h" the
        // first adds "a" to the user name and the second adds "%40b", leaving "h" as the host.
        if (atSignSeen_) buffer_.insert(0, "%40");
        atSignSeen_ = true;
        for (const char codePoint : buffer_) {
          if (codePoint == ':' && !passwordTokenSeen_) {
            passwordTokenSeen_ = true;
            continue;
          }
          appendPercentEncoded(passwordTokenSeen_ ? url_.password_ : url_.username_, std::string_view(&codePoint, 1),
                               EncodeSet::userinfo);
        }
        buffer_.clear();
      } else if (c == kEof || c == '/' || c == '?' || c == '#' || specialBackslash(c)) {
        if (atSignSeen_ && buffer_.empty()) return false;
        pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
        buffer_.clear();
        state_ = State::host;
      } else {
        buffer_.push_back(static_cast<char>(c));
      }
      return true;

    case State::host:
      if (c == ':' && !insideBrackets_) {
        if (buffer_.empty()) return false;
        if (!takeHost()) return false;
        state_ = State::port;
      } else if (c == kEof || c == '/' || c == '?' || c == '#' || specialBackslash(c)) {
        --pointer_;
        // Special schemes that come this way need a host; file has its own states and may have an
        // empty one.
        if (url_.isSpecial() && buffer_.empty()) return false;
        if (!takeHost()) return false;
        state_ = State::pathStart;
      } else {
        if (c == '[') insideBrackets_ = true;
        if (c == ']') insideBrackets_ = false;
        buffer_.push_back(static_cast<char>(c));
      }
      return true;

    case State::port:
      if (isAsciiDigit(c)) {
        buffer_.push_back(static_cast<char>(c));
      } else if (c == kEof || c == '/' || c == '?' || c == '#' || specialBackslash(c)) {
        if (!buffer_.empty()) {
          unsigned long port = 0;
          for (const char digit : buffer_) {
            port = port * 10 + static_cast<unsigned>(digit - '0');
            // Checking after each digit keeps the value at 655359 or less, so a long run of digits
            // cannot overflow it. Leading zeros do no harm: "00080" is 80.
            if (port > 65535) return false;
          }
          // A scheme without a default gives an empty optional, which equals no number, so its
          // port is kept.
          if (defaultPort(url_.scheme_) == port) {
            url_.port_.reset();
          } else {
            url_.port_ = static_cast<std::uint16_t>(port);
          }
          buffer_.clear();
        }
        state_ = State::pathStart;
        --pointer_;
      } else {
        return false;
      }
      return true;

    case State::file:
      url_.scheme_ = "file";
      // Empty rather than absent, so that href() writes the "//".
      url_.host_ = std::string();
      if (c == '/' || c == '\\') {
        state_ = State::fileSlash;
      } else if (base_ && base_->scheme_ == "file") {
        url_.host_ = base_->host_;
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (!beginQueryOrFragment(c) && c != kEof) {
          url_.query_.reset();
          // A reference that begins with a drive letter replaces the base path entirely; any other
          // loses just the last base segment.
          if (!startsWithWindowsDriveLetter(fromPointer())) {
            shortenPath();
          } else {
            url_.path_.clear();
          }
          state_ = State::path;
          --pointer_;
        }
      } else {
        state_ = State::path;
        --pointer_;
      }
      return true;

    case State::fileSlash:
      if (c == '/' || c == '\\') {
        state_ = State::fileHost;
      } else {
        if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          if (!startsWithWindowsDriveLetter(fromPointer()) && !base_->path_.empty() &&
              isNormalizedWindowsDriveLetter(base_->path_[0])) {
            url_.path_.push_back(base_->path_[0]);
          }
        }
        state_ = State::path;
        --pointer_;
      }
      return true;

    case State::fileHost:
      if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
        --pointer_;
        if (isWindowsDriveLetter(buffer_)) {
          // A drive letter is no host: the buffer stays and becomes the first path segment.
          state_ = State::path;
        } else if (buffer_.empty()) {
          url_.host_ = std::string();
          state_ = State::pathStart;
        } else {
          if (!takeHost()) return false;
          if (url_.host_ == "localhost") url_.host_ = std::string();
          state_ = State::pathStart;
        }
      } else {
        buffer_.push_back(static_cast<char>(c));
      }
      return true;

    case State::pathStart:
      if (url_.isSpecial()) {
        state_ = State::path;
        if (c != '/' && c != '\\') --pointer_;
      } else if (!beginQueryOrFragment(c) && c != kEof) {
        state_ = State::path;
        if (c != '/') --pointer_;
      }
      return true;

    case State::path:
      if (c == kEof || c == '/' || specialBackslash(c) || c == '?' || c == '#') {
        const bool slash = c == '/' || specialBackslash(c);
        if (isDoubleDotSegment(buffer_)) {
          shortenPath();
          // A dot segment at the end leaves an empty segment for the trailing slash: "/a/b/.."
          // becomes "/a/". With a slash after it, the next segment takes that place.
          if (!slash) url_.path_.emplace_back();
        } else if (isSingleDotSegment(buffer_)) {
          if (!slash) url_.path_.emplace_back();
        } else {
          if (url_.scheme_ == "file" && url_.path_.empty() && isWindowsDriveLetter(buffer_)) buffer_[1] = ':';
          url_.path_.push_back(std::move(buffer_));
        }
        buffer_.clear();
        // After a slash this does nothing and the state remains path, ready for the next segment.
        beginQueryOrFragment(c);
      } else {
        const char byte = static_cast<char>(c);
        appendPercentEncoded(buffer_, std::string_view(&byte, 1), EncodeSet::path);
      }
      return true;

    case State::opaquePath:
      if (!beginQueryOrFragment(c) && c != kEof) {
        const char byte = static_cast<char>(c);
        appendPercentEncoded(url_.path_[0], std::string_view(&byte, 1), EncodeSet::c0Control);
      }
      return true;

    case State::query:
      if (c == '#' || c == kEof) {
        // The encode set depends on the scheme, which is settled by now. The end of input must
        // flush the buffer too, or a query without a fragment would be lost.
        appendPercentEncoded(*url_.query_, buffer_, url_.isSpecial() ? EncodeSet::specialQuery : EncodeSet::query);
        buffer_.clear();
        if (c == '#') {
          url_.fragment_ = std::string();
          state_ = State::fragment;
        }
      } else {
        buffer_.push_back(static_cast<char>(c));
      }
      return true;

    case State::fragment:
      // Nothing ends a fragment but the end of input, so a further "#" or "?" is part of it.
      if (c != kEof) {
        const char byte = static_cast<char>(c);
        appendPercentEncoded(*url_.fragment_, std::string_view(&byte, 1), EncodeSet::fragment);
      }
      return true;
  }
  return false;
}

std::optional<Url> parse(std::string_view input, const Url* base) {
  while (!input.empty() && isC0ControlOrSpace(input.front())) input.remove_prefix(1);
  while (!input.empty() && isC0ControlOrSpace(input.back())) input.remove_suffix(1);
  bool clean = utf8::isValid(input);
  for (const char c : input) clean = clean && !isTabOrNewline(c);
  // Input that needs no repair is parsed in place, without a copy.
  if (clean) return Parser(input, base).run();

  std::string withoutTabs;
  withoutTabs.reserve(input.size());
  for (const char c : input) {
    if (!isTabOrNewline(c)) withoutTabs.push_back(c);
  }
  std::string cleaned;
  cleaned.reserve(withoutTabs.size());
  utf8::appendSanitised(cleaned, withoutTabs);
  // The Parser views `cleaned`, which lives until run() has returned.
  return Parser(cleaned, base).run();
}

std::optional<Url> parse(std::string_view input, std::string_view base) {
  // The base is parsed without a base of its own, so it must be an absolute URL.
  const auto baseUrl = parse(base);
  if (!baseUrl) return std::nullopt;
  return parse(input, &*baseUrl);
}

}  // namespace cairnfield::url
