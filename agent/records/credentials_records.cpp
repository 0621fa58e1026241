/*
 * Reads and writes the session and the machine registration, reporting problems to the Checker.
 * The expiry stays text instead of becoming an Instant, so writing a session back keeps its exact
 * spelling.
 */
#include "agent/records/credentials_records.hpp"

#include "agent/records/instant.hpp"
#include "agent/records/record_json.hpp"

namespace cairnfield::records {
namespace {

// Text in the strict UTC date-time form, with a real calendar day.
struct UtcDateTimeText {
  std::string operator()(Checker& checker, const Json& value) const {
    std::string text = rules::text(checker, value);
    // rules::text deals with values that are not text, so the form is tested for strings only and
    // a wrong kind is not reported twice. A day such as 30 February is refused despite its correct
    // shape.
    if (value.is_string() && !isUtcDateTimeText(text)) {
      checker.report("must be an ISO-8601 UTC date-time");
    }
    return text;
  }
};

}  // namespace

// Only the form of the expiry is checked; a session that has already expired still passes.
SessionCredentials SessionCredentials::check(Checker& checker, const Json& value) {
  const Fields fields(checker, value);
  SessionCredentials credentials;
  credentials.accessToken = fields.required("accessToken", rules::nonEmptyText);
  credentials.expiresAt = fields.required("expiresAt", UtcDateTimeText{});
  return credentials;
}

Json SessionCredentials::toJson() const {
  Json object = Json::object();
  putField(object, "accessToken", accessToken);
  putField(object, "expiresAt", expiresAt);
  return object;
}

AgentIdentity AgentIdentity::check(Checker& checker, const Json& value) {
  const Fields fields(checker, value);
  AgentIdentity identity;
  identity.id = fields.required("id", rules::uuid);
  identity.name = fields.required("name", rules::nonEmptyText);
  identity.token = fields.required("token", rules::nonEmptyText);
  return identity;
}

// The result carries the token in plain text.
Json AgentIdentity::toJson() const {
  Json object = Json::object();
  putField(object, "id", id);
  putField(object, "name", name);
  putField(object, "token", token);
  return object;
}

}  // namespace cairnfield::records
