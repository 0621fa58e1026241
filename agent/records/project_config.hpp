#pragma once
// How a project is built and served: the shared build fields and, chosen by `isStatic`, the
// parts of a static site or of a server application.

#include "agent/base/json.hpp"
#include "agent/records/nullable.hpp"
#include "agent/records/validation.hpp"

#include <string>
#include <variant>
#include <vector>

namespace cairnfield::records {

// What a static site adds to the shared fields.
struct StaticSettings {
  // The site is a single-page application.
  bool isSpa = false;
  // The directory, relative to `cwd`, whose files are served.
  std::string outputDir;

  friend bool operator==(const StaticSettings&, const StaticSettings&) = default;
};

// What a server application adds to the shared fields.
struct ServerSettings {
  // The shell command that starts the application.
  std::string runScript;

  friend bool operator==(const ServerSettings&, const ServerSettings&) = default;
};

struct ProjectConfig {
  static constexpr int kDefaultTimeoutSeconds = 120;
  static constexpr int kMaxTimeoutSeconds = 86400;

  std::string branch;
  std::string buildScript;
  int buildTimeout = kDefaultTimeoutSeconds;
  std::string cwd;
  std::vector<std::string> domains;
  bool enabled = false;
  std::string installScript;
  int installTimeout = kDefaultTimeoutSeconds;
  // May be missing or null in a static config; a validated server config always has a value.
  Nullable<double> port;
  std::string tools;
  bool useMiseFile = false;
  std::variant<StaticSettings, ServerSettings> settings;

  // True for a static site, false for a server application.
  bool isStatic() const { return std::holds_alternative<StaticSettings>(settings); }
  // The static parts, or null for a server config.
  const StaticSettings* staticSettings() const { return std::get_if<StaticSettings>(&settings); }
  // The server parts, or null for a static config.
  const ServerSettings* serverSettings() const { return std::get_if<ServerSettings>(&settings); }

  // Checks `value` as a config at the checker's current path.
  static ProjectConfig check(Checker& checker, const Json& value);
  // The validated config; throws ValidationError.
  static ProjectConfig validate(const Json& value) { return validateRecord<ProjectConfig>(value); }
  // The shared fields in order, then `isSpa`, `isStatic`, `outputDir` (static) or `isStatic`,
  // `runScript` (server).
  Json toJson() const;

  friend bool operator==(const ProjectConfig&, const ProjectConfig&) = default;
};

}  // namespace cairnfield::records
