/*
 * Turns the settings bundle into a BuildSettings or into a single error message. loadBuildSettings
 * reads and parses the file, then hands the JSON to fromJson, which takes out the members with a
 * small reader for each kind and checks the URLs last. The readers throw std::runtime_error at the
 * first fault, so a BuildSettings that fromJson returns has passed all of these checks. Optional
 * members that are absent or null stay nullopt, which leaves the default to the code that uses
 * them.
 */
#include "agent/state/build_settings.hpp"

#include <cstdint>
#include <stdexcept>

#include "agent/base/files.hpp"
#include "agent/base/text.hpp"
#include "agent/url/url.hpp"

namespace cairnfield {

namespace {

std::string requiredText(const Json& bundle, const char* name) {
  const auto member = bundle.find(name);
  if (member == bundle.end()) throw std::runtime_error(std::string("the member ") + name + " is missing");
  // The kind is tested first because get_ref throws its own type error on anything but a text. A
  // null member ends up here too, not in the missing case.
  if (!member->is_string() || member->get_ref<const std::string&>().empty()) {
    throw std::runtime_error(std::string("the member ") + name + " must be a non-empty text");
  }
  return member->get<std::string>();
}

void checkBaseUrl(const std::string& text) {
  const auto parsed = url::parse(text);
  if (!parsed) throw std::runtime_error("Invalid base URL: " + text + ". Please provide a valid base URL.");
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    throw std::runtime_error("Invalid base URL: " + text + ". URL must include 'http://' or 'https://'");
  }
}

// Release bases are joined with file names, so they must be http(s) URLs as well.
void checkReleaseBase(const char* name, const std::string& text) {
  const auto parsed = url::parse(text);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) {
    throw std::runtime_error(std::string("the member ") + name + " must be an http or https URL, not " + text);
  }
}

// An optional duration in whole milliseconds: a positive integer number, at most one day.
std::optional<std::chrono::milliseconds> optionalMilliseconds(const Json& bundle, const char* name) {
  const auto member = bundle.find(name);
  if (member == bundle.end() || member->is_null()) return std::nullopt;
  constexpr std::int64_t kMost = 24 * 60 * 60 * 1000;
  // The integer test must come first: get would cut 2.5 down to 2 and throws its own error on a
  // text. An unsigned number of 2^63 or more turns negative in the conversion and so falls under
  // the lower bound.
  if (!member->is_number_integer() || member->get<std::int64_t>() < 1 || member->get<std::int64_t>() > kMost) {
    throw std::runtime_error(std::string("the member ") + name + " must be a whole number of milliseconds from 1 to " +
                             std::to_string(kMost));
  }
  return std::chrono::milliseconds(member->get<std::int64_t>());
}

// An optional whole number from `least` to `most`.
std::optional<int> optionalWholeNumber(const Json& bundle, const char* name, int least, int most) {
  const auto member = bundle.find(name);
  if (member == bundle.end() || member->is_null()) return std::nullopt;
  if (!member->is_number_integer() || member->get<std::int64_t>() < least || member->get<std::int64_t>() > most) {
    throw std::runtime_error(std::string("the member ") + name + " must be a whole number from " +
                             std::to_string(least) + " to " + std::to_string(most));
  }
  // The bounds are ints, so a value between them fits an int and the cast loses nothing.
  return static_cast<int>(member->get<std::int64_t>());
}

// The most of a count of things at once.
constexpr int kMostAtOnce = 1024;
// The highest Landlock ABI version a limit may name (0: none).
constexpr int kHighestAbi = 1000;
// The highest free-space floor, in MiB: 1 TiB.
constexpr int kHighestFloorMb = 1024 * 1024;

}  // namespace

bool BuildSettings::developmentMode() const {
  if (!devHttp) return false;
  // " TRUE\n" counts as on; "1" and "yes" do not.
  return equalsIgnoreCase(trimmed(*devHttp), "true");
}

BuildSettings BuildSettings::fromJson(const Json& bundle) {
  // Without this an array or a number would be reported as a missing AUTH_BASE_URL, since find on
  // a non-object returns end.
  if (!bundle.is_object()) throw std::runtime_error("the settings must be a JSON object");
  BuildSettings settings;
  settings.authBaseUrl = requiredText(bundle, "AUTH_BASE_URL");
  settings.miseVersion = requiredText(bundle, "MISE_VERSION");
  settings.caddyVersion = requiredText(bundle, "CADDY_VERSION");
  settings.caddyReleaseBase = requiredText(bundle, "CADDY_RELEASE_BASE");
  settings.miseReleaseBase = requiredText(bundle, "MISE_RELEASE_BASE");
  // Unlike the members above, a null counts as absent here and any text is accepted;
  // developmentMode judges it later.
  if (const auto dev = bundle.find("CAIRNFIELD_DEV_HTTP"); dev != bundle.end() && !dev->is_null()) {
    if (!dev->is_string()) throw std::runtime_error("the member CAIRNFIELD_DEV_HTTP must be a text");
    settings.devHttp = dev->get<std::string>();
  }
  settings.heartbeatPause = optionalMilliseconds(bundle, "HEARTBEAT_PAUSE_MS");
  settings.heartbeatLimit = optionalMilliseconds(bundle, "HEARTBEAT_LIMIT_MS");
  settings.apiRequestLimit = optionalMilliseconds(bundle, "API_REQUEST_LIMIT_MS");
  settings.drainLimit = optionalMilliseconds(bundle, "DRAIN_LIMIT_MS");
  settings.gitRunLimit = optionalWholeNumber(bundle, "GIT_RUN_LIMIT", 1, kMostAtOnce);
  settings.buildLimit = optionalWholeNumber(bundle, "BUILD_LIMIT", 1, kMostAtOnce);
  settings.landlockAbiLimit = optionalWholeNumber(bundle, "LANDLOCK_ABI_LIMIT", 0, kHighestAbi);
  settings.minFreeDiskMb = optionalWholeNumber(bundle, "MIN_FREE_DISK_MB", 0, kHighestFloorMb);
  // These run after the member checks, so a bundle with both an ftp base URL and a BUILD_LIMIT of
  // 0 is reported for BUILD_LIMIT.
  checkBaseUrl(settings.authBaseUrl);
  checkReleaseBase("CADDY_RELEASE_BASE", settings.caddyReleaseBase);
  checkReleaseBase("MISE_RELEASE_BASE", settings.miseReleaseBase);
  return settings;
}

BuildSettings loadBuildSettings(const std::filesystem::path& path) {
  std::string text;
  try {
    text = files::readText(path);
  } catch (const std::exception&) {
    // The message replaces the cause, so a missing file and an unreadable one are reported alike.
    throw std::runtime_error("cannot read the settings bundle " + path.string());
  }
  const Json bundle = parseJson(text);
  if (bundle.is_discarded()) throw std::runtime_error("the settings bundle " + path.string() + " is not valid JSON");
  try {
    return BuildSettings::fromJson(bundle);
  } catch (const std::runtime_error& error) {
    // The base-URL messages stand on their own; everything else names the file.
    if (std::string_view(error.what()).starts_with("Invalid base URL")) throw;
    throw std::runtime_error("the settings bundle " + path.string() + " is invalid: " + error.what());
  }
}

}  // namespace cairnfield
