/*
 * Reads a project's build and run configuration, which comes in two variants told apart by the
 * boolean `isStatic`, and writes it back. check settles the variant first, then reads the shared
 * members and last those of the variant into `settings`. `isStatic` is not stored as a field of
 * its own here; toJson derives it from the kind of settings held.
 */
#include "agent/records/project_config.hpp"

#include "agent/records/record_json.hpp"

namespace cairnfield::records {
namespace {

constexpr rules::Number kTimeoutRule{.whole = true, .min = 1, .max = ProjectConfig::kMaxTimeoutSeconds};
constexpr rules::Number kPortRule{.min = 1, .max = 65535};

// A checked timeout as whole seconds; a value that broke the rule (already reported) gives 0.
int timeoutSeconds(double value) {
  // The negated form also catches NaN, for which both comparisons are false. Without this guard
  // the cast would be undefined for values outside the range of int.
  if (!(value >= 1 && value <= ProjectConfig::kMaxTimeoutSeconds)) return 0;
  return static_cast<int>(value);
}

}  // namespace

ProjectConfig ProjectConfig::check(Checker& checker, const Json& value) {
  const Fields fields(checker, value);
  if (!fields.isObject()) return {};
  const Json* isStaticValue = fields.find("isStatic");
  // Without a boolean here the variant is unknown, so one report is made and no other member is
  // read; going on would mean judging the members by a guessed variant. Text such as "true" does
  // not count as a boolean.
  if (isStaticValue == nullptr || !isStaticValue->is_boolean()) {
    checker.report("no matching variant");
    return {};
  }
  const bool isStaticSite = isStaticValue->get<bool>();

  ProjectConfig config;
  config.branch = fields.required("branch", rules::nonEmptyText);
  config.buildScript = fields.required("buildScript", rules::text);
  // The default passes through the same conversion as a sent value, so it too must lie between 1
  // and kMaxTimeoutSeconds or it would turn into 0.
  config.buildTimeout = timeoutSeconds(fields.withDefault("buildTimeout", kTimeoutRule, kDefaultTimeoutSeconds));
  config.cwd = fields.required("cwd", rules::nonEmptyText);
  config.domains = fields.required("domains", rules::domainList);
  config.enabled = fields.required("enabled", rules::boolean);
  config.installScript = fields.required("installScript", rules::text);
  config.installTimeout = timeoutSeconds(fields.withDefault("installTimeout", kTimeoutRule, kDefaultTimeoutSeconds));
  // Only a server must name a port; for a static site the field goes through the nullable reading.
  config.port = isStaticSite ? fields.nullable("port", kPortRule) : fields.required("port", kPortRule);
  config.tools = fields.required("tools", rules::toolVersions);
  config.useMiseFile = fields.withDefault("useMiseFile", rules::boolean, false);
  if (isStaticSite) {
    StaticSettings site;
    site.isSpa = fields.required("isSpa", rules::boolean);
    site.outputDir = fields.required("outputDir", rules::nonEmptyText);
    config.settings = std::move(site);
  } else {
    config.settings = ServerSettings{fields.required("runScript", rules::nonEmptyText)};
  }
  return config;
}

Json ProjectConfig::toJson() const {
  Json object = Json::object();
  putField(object, "branch", branch);
  putField(object, "buildScript", buildScript);
  putField(object, "buildTimeout", buildTimeout);
  putField(object, "cwd", cwd);
  putField(object, "domains", domains);
  putField(object, "enabled", enabled);
  putField(object, "installScript", installScript);
  putField(object, "installTimeout", installTimeout);
  putField(object, "port", port);
  putField(object, "tools", tools);
  putField(object, "useMiseFile", useMiseFile);
  // The else branch dereferences serverSettings() without a check, so it relies on `settings`
  // holding the server kind whenever staticSettings() gives null.
  if (const StaticSettings* site = staticSettings()) {
    putField(object, "isSpa", site->isSpa);
    putField(object, "isStatic", true);
    putField(object, "outputDir", site->outputDir);
  } else {
    putField(object, "isStatic", false);
    putField(object, "runScript", serverSettings()->runScript);
  }
  return object;
}

}  // namespace cairnfield::records
