#pragma once
// The text of the web server's configuration files: the global Caddyfile, which imports one
// site file per project, and the site files of static sites and server applications. Nothing
// from outside reaches these files unless it can stand there as exactly one token: a value that
// could add configuration of its own (blanks, braces, quotes, "#", line breaks) is refused.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace cairnfield::caddy {

// A path as it is written into a Caddy file: every backslash a slash, and in double quotes when
// it holds white space or begins with "<<" (which would open a heredoc). Throws std::invalid_argument naming the path
// when it is empty or holds a line break or another control character, a brace, a double quote or backquote, or "#".
std::string caddyPath(std::string_view path);

// Throws std::invalid_argument naming the address unless it can stand in a site's address list
// as one address: not empty, free of white space, control characters, braces, quotes, "#",
// commas and backslashes, and none of the forms that the reader takes for something else at the
// start of a site file ("import", a request matcher "@...", a snippet "(...)" or route "&(...)",
// a leading byte order mark).
void checkSiteAddress(std::string_view address);

// What the global Caddyfile points at.
struct GlobalCaddyfileSettings {
  GlobalCaddyfileSettings() = default;

  // Serve plain HTTP on port 8080 without automatic HTTPS.
  bool developmentMode = false;
  // The web server's storage root.
  std::filesystem::path storageRoot;
  // The web server's log file.
  std::filesystem::path logPath;
  // The admin endpoint, as a Caddy network address (see adminAddressFor).
  std::string adminAddress;
};

// The global Caddyfile: the global options (the admin endpoint, no persisted configuration, no
// trust-store install, in development mode HTTP on port 8080 without automatic HTTPS, the storage
// root and the log file, rolled at 10 MiB with 4 older files kept) and the import of `sites/*.caddy`; every line ends
// with `lineEnd`. Throws as caddyPath for a path or admin address that cannot be written (an empty one included).
std::string globalCaddyfileText(const GlobalCaddyfileSettings& settings, std::string_view lineEnd);

// The global Caddyfile exactly as agents wrote it before Caddy's log was rolled: the same with the
// log file alone. A file with this text is the agent's own, and is replaced by the current text.
std::string unrolledGlobalCaddyfileText(const GlobalCaddyfileSettings& settings, std::string_view lineEnd);

// The global Caddyfile exactly as agents wrote it before the admin endpoint moved: the same
// without the `admin` option and with the log file alone, which left the endpoint at Caddy's default, localhost:2019. A
// file with this text is the agent's own, to be brought up to date; any other is someone's own work.
std::string earlierGlobalCaddyfileText(const GlobalCaddyfileSettings& settings, std::string_view lineEnd);

// The site file of a static site served from `rootDir` at `addresses` (joined with ", "), with
// the fall-back to /index.html of a single-page application when `isSpa`; lines joined with
// `lineEnd`, no line end after the last. Throws as checkSiteAddress and caddyPath.
std::string staticSiteText(const std::vector<std::string>& addresses, const std::filesystem::path& rootDir, bool isSpa,
                           std::string_view lineEnd);

// How long a request to a server application waits for its port to accept a connection: the
// gap of a switch (old process stopped, new one starting, a rollback's start after a failed one),
// and no longer, so that a client of an application that is down gets its 502 soon. (Caddy 2.6
// lets a request with a body wait as well, but then answers it 502: its body went to the first try.)
inline constexpr std::chrono::milliseconds kProxyTryDuration{5000};
// How often a waiting request tries the port again: it is passed on within this much of the
// application listening; tries twice as often cost Caddy twice the processor time while waiting.
inline constexpr std::chrono::milliseconds kProxyTryInterval{25};

// The site file of a server application that listens on `port` of the loopback address, as
// staticSiteText; a request waits for the port as kProxyTryDuration and kProxyTryInterval say.
// The port is written as decimal text.
std::string serverSiteText(const std::vector<std::string>& addresses, double port, std::string_view lineEnd);

}  // namespace cairnfield::caddy
