#pragma once
// URLs after the WHATWG URL Standard: parsing (absolute, or relative to a base), host
// parsing with IDNA, percent-encoding, the setters the agent needs and serialisation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cairnfield::url {

// A parsed URL record. Read it through the accessors, which give the strings of the
// standard's URL API (href, protocol, host, pathname, ...).
class Url {
 public:
  // The serialised URL.
  std::string href() const;
  // The scheme followed by ":".
  std::string protocol() const;
  // The scheme without ":", lower case.
  const std::string& scheme() const { return scheme_; }
  // The user name and password, percent-encoded, empty when absent.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // Host and port ("example.com:8080"), or the host alone when the port is absent.
  std::string host() const;
  // The serialised host, empty when the URL has none.
  std::string hostname() const;
  // The port in decimal, empty when absent (a default port is always absent).
  std::string port() const;
  // The port as a number, absent when the URL has none or it is the scheme's default.
  std::optional<std::uint16_t> portNumber() const { return port_; }
  // The serialised path: "/" before each segment, or the opaque path as it stands.
  std::string pathname() const;
  // "?" and the query, empty when the query is absent or empty.
  std::string search() const;
  // "#" and the fragment, empty when the fragment is absent or empty.
  std::string hash() const;
  // Scheme, host and port serialised ("https://example.com:8443"), or "null".
  std::string origin() const;

  // Whether the URL has a host (possibly empty, as "file:///" has).
  bool hasHost() const { return host_.has_value(); }
  // Whether the scheme is a special one (ftp, file, http, https, ws, wss).
  bool isSpecial() const;

  // The user-name setter of the URL API: percent-encodes with the user-info set; ignored
  // when the URL cannot carry credentials (no host, empty host, or the file scheme).
  void setUsername(std::string_view value);
  // The password setter of the URL API, with the same rules.
  void setPassword(std::string_view value);

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend class Parser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialised host
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;  // segments, or one element for an opaque path
  bool opaquePath_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Whether the scheme is one of the special schemes (ftp, file, http, https, ws, wss).
bool isSpecialScheme(std::string_view scheme);

// The default port of a special scheme; nothing for file and for other schemes.
std::optional<std::uint16_t> defaultPort(std::string_view scheme);

// Parses `input` as a URL, relative to `base` when one is given. Returns nothing when the
// standard's parser fails.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// Parses `input` relative to the base URL text `base`; nothing when either fails.
std::optional<Url> parse(std::string_view input, std::string_view base);

// The host parser on its own: the serialised host (a domain in ASCII, an IPv4 address in
// dotted decimal, an IPv6 address in brackets), or nothing on failure. `isOpaque` selects
// the opaque-host rules of non-special schemes.
std::optional<std::string> parseHost(std::string_view input, bool isOpaque = false);

// Percent-encode sets of the standard.
enum class EncodeSet { c0Control, fragment, query, specialQuery, path, userinfo, component };

// Whether the set contains `byte`; every byte outside ASCII is in every set.
bool inEncodeSet(unsigned char byte, EncodeSet set);

// UTF-8 percent-encodes every byte of `input` that the set contains.
std::string percentEncode(std::string_view input, EncodeSet set);

// percentEncode, appending to `output`.
void appendPercentEncoded(std::string& output, std::string_view input, EncodeSet set);

// Decodes %XX sequences; anything else passes unchanged.
std::string percentDecode(std::string_view input);

}  // namespace cairnfield::url
