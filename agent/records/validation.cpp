/*
 * Turns checks on decoded JSON into a list of issues that readers can act on. A rule gets the
 * Checker and one value, reports what breaks at the path the live Step objects have built up, and
 * still returns a reading, so the caller can go on to the next field or item. Fields finds object
 * members for those rules. Once the walk is over, throwIfIssues turns what was collected into a
 * single ValidationError.
 */
#include "agent/records/validation.hpp"

#include "agent/base/text.hpp"
#include "agent/url/url.hpp"

#include <unicase.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <unordered_set>

namespace cairnfield::records {
namespace {

// The full Unicode lower-case form (so that "BÜCHER.example" and "bücher.example" match),
// with a plain ASCII fast path; text that is not UTF-8 is lowered in its ASCII letters only.
std::string lowerCase(std::string_view text) {
  // A byte of 0x80 or above means the text is not plain ASCII, because UTF-8 uses such bytes for
  // the other characters alone.
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii) {
    std::size_t length = 0;
    // With no result buffer passed in, u8_tolower allocates one with malloc, hence std::free as
    // the deleter. No language and no normalization form are given, so an "ü" written as one
    // character and one written with a combining mark stay different. A null result, as for
    // malformed UTF-8, falls through to the ASCII loop.
    std::unique_ptr<std::uint8_t, decltype(&std::free)> lowered(
        u8_tolower(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), nullptr, nullptr, nullptr, &length),
        &std::free);
    if (lowered) return std::string(reinterpret_cast<const char*>(lowered.get()), length);
  }
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

// Writes a bound as JSON would, so that messages read "must be at most 86400" rather than showing
// the fixed decimals of std::to_string.
std::string formatNumber(double value) { return numberJson(value).dump(); }

}  // namespace

std::string formatPath(const std::vector<PathElement>& path) {
  std::string text;
  for (const PathElement& element : path) {
    if (!text.empty()) text += '.';
    if (const auto* field = std::get_if<std::string>(&element)) {
      text += *field;
    } else {
      text += std::to_string(std::get<std::size_t>(element));
    }
  }
  return text;
}

std::string formatIssue(const Issue& issue) {
  if (issue.path.empty()) return issue.message;
  return formatPath(issue.path) + ": " + issue.message;
}

std::string formatIssues(const std::vector<Issue>& issues) {
  std::string text;
  for (const Issue& issue : issues) {
    if (!text.empty()) text += ", ";
    text += formatIssue(issue);
  }
  return text;
}

// The base class is initialised before issues_, so the text for what() is built while the
// parameter still holds its issues; only then are they moved.
ValidationError::ValidationError(std::vector<Issue> issues)
    : std::runtime_error(formatIssues(issues)), issues_(std::move(issues)) {}

// Turns the path's views into owned strings, because an issue outlives the Step objects and
// possibly the JSON value whose keys they view.
void Checker::report(std::string message) {
  Issue issue;
  issue.path.reserve(path_.size());
  for (const auto& step : path_) {
    if (const auto* field = std::get_if<std::string_view>(&step)) {
      issue.path.emplace_back(std::string(*field));
    } else {
      issue.path.emplace_back(std::get<std::size_t>(step));
    }
  }
  issue.message = std::move(message);
  issues_.push_back(std::move(issue));
}

void Checker::throwIfIssues() const {
  // The error gets a copy, so the checker keeps its issues after the throw.
  if (!issues_.empty()) throw ValidationError(issues_);
}

std::string_view jsonKindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    // The library stores 1, -1 and 1.5 under different number types; messages make no such
    // distinction.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "text";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "object";
    default:
      return "binary";
  }
}

void reportWrongKind(Checker& checker, std::string_view expected, const Json& value) {
  std::string message = "expected ";
  message += expected;
  message += ", received ";
  message += jsonKindName(value);
  checker.report(std::move(message));
}

bool isUuidV4(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The groups 8-4-4-4-12 put hyphens at 8, 13, 18 and 23, and with the four hyphens the length
    // is 36.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : hexValue(text[i]) < 0) return false;
  }
  // Index 14 opens the third group and index 19 the fourth. Both exist because the length was
  // checked first.
  const char variant = text[19];
  return text[14] == '4' &&
         (variant == '8' || variant == '9' || variant == 'a' || variant == 'b' || variant == 'A' || variant == 'B');
}

bool isValidHostname(std::string_view domain) {
  if (domain.empty()) return false;
  // The URL parser drops tabs and line breaks anywhere and blanks at the end before it
  // looks at the host, so "example.com\n" would pass it; white space is never part of a name.
  for (char c : domain) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  std::string input = "http://";
  input += domain;
  const auto parsed = url::parse(input);
  return parsed && !parsed->hostname().empty();
}

// The result is a view that owns no text, so a caller has to use or copy it while the text passed
// in is alive.
std::optional<std::string_view> findInvalidToolVersionsLine(std::string_view tools) {
  for (const std::string_view untrimmed : splitLines(tools)) {
    // Trimming also removes the carriage return of a Windows line end.
    const std::string_view line = trimmed(untrimmed);
    // A trimmed line that is not a comment begins with the tool name; it needs at least one
    // version after white space, and white space inside a trimmed line is always followed by
    // another word.
    if (!line.empty() && line.front() != '#') {
      // "node 20" holds a blank and passes; "  ruby  " is trimmed to "ruby", holds none and is
      // returned.
      bool hasBlank = false;
      for (char c : line) hasBlank = hasBlank || isWhiteSpace(c);
      if (!hasBlank) return line;
    }
  }
  return std::nullopt;
}

// For a value of another kind object_ stays null. Then find returns null for each name and
// required stays silent, which keeps the single issue recorded here from being followed by a
// "required" per field.
Fields::Fields(Checker& checker, const Json& value) : checker_(checker) {
  if (value.is_object()) {
    object_ = &value.get_ref<const Json::object_t&>();
  } else {
    reportWrongKind(checker, "object", value);
  }
}

// A linear search in member order that compares views and builds no key string. The pointer leads
// into the checked value and is valid only while that value lives unchanged.
const Json* Fields::find(std::string_view name) const {
  if (object_ == nullptr) return nullptr;
  for (const auto& member : *object_) {
    if (member.first == name) return &member.second;
  }
  return nullptr;
}

namespace rules {

std::string Text::operator()(Checker& checker, const Json& value) const {
  if (!value.is_string()) {
    reportWrongKind(checker, "text", value);
    return {};
  }
  const auto& text = value.get_ref<const std::string&>();
  // An empty text is the right kind, so it is reported and still returned.
  if (nonEmpty && text.empty()) checker.report("must hold at least 1 character");
  return text;
}

std::string Uuid::operator()(Checker& checker, const Json& value) const {
  if (!value.is_string()) {
    reportWrongKind(checker, "text", value);
    return {};
  }
  const auto& text = value.get_ref<const std::string&>();
  if (!isUuidV4(text)) checker.report("invalid uuid");
  return text;
}

Instant PointInTime::operator()(Checker& checker, const Json& value) const {
  std::optional<Instant> instant;
  if (value.is_string()) {
    instant = parseInstant(value.get_ref<const std::string&>());
  } else if (value.is_number()) {
    // Reading as double admits fractions of a millisecond, such as 1714557600000.5.
    instant = instantFromEpochMilliseconds(value.get<double>());
  } else {
    reportWrongKind(checker, "point in time", value);
    return {};
  }
  // Both readings end here when they yield nothing, for example "soon" or 1e300.
  if (!instant) {
    checker.report("invalid date");
    return {};
  }
  return *instant;
}

bool Boolean::operator()(Checker& checker, const Json& value) const {
  if (!value.is_boolean()) {
    reportWrongKind(checker, "boolean", value);
    return false;
  }
  return value.get<bool>();
}

double Number::operator()(Checker& checker, const Json& value) const {
  if (!value.is_number()) {
    reportWrongKind(checker, "number", value);
    return 0;
  }
  const double number = value.get<double>();
  // The test is on the value and not on its JSON type: 120.0 passes, while 1.5 truncates to 1 and
  // is reported. The bounds are checked as well, so 0.5 against a minimum of 1 gives two issues.
  if (whole && std::trunc(number) != number) checker.report("must be a whole number");
  if (number < min) checker.report("must be at least " + formatNumber(min));
  if (number > max) checker.report("must be at most " + formatNumber(max));
  return number;
}

std::string AbsoluteUrl::operator()(Checker& checker, const Json& value) const {
  if (!value.is_string()) {
    reportWrongKind(checker, "text", value);
    return {};
  }
  const auto& text = value.get_ref<const std::string&>();
  if (!url::parse(text)) checker.report("invalid url");
  return text;
}

std::vector<std::string> DomainList::operator()(Checker& checker, const Json& value) const {
  std::vector<std::string> domains;
  if (!value.is_array()) {
    reportWrongKind(checker, "list", value);
    return domains;
  }
  domains.reserve(value.size());
  std::size_t index = 0;
  for (const Json& item : value) {
    // The step ends with each pass, also on continue, so the duplicate check below reports at the
    // path of the list.
    Checker::Step step(checker, index++);
    if (!item.is_string()) {
      reportWrongKind(checker, "text", item);
      // An empty entry stands in for the bad item and keeps positions equal to those of the input.
      domains.emplace_back();
      continue;
    }
    const auto& domain = item.get_ref<const std::string&>();
    if (!isValidHostname(domain)) checker.report(domain + " is not a valid hostname");
    domains.push_back(domain);
  }
  if (value.size() < 2) return domains;
  // Each lower-case form is reported once, at its second occurrence, on the list itself.
  std::unordered_set<std::string> seen;
  std::unordered_set<std::string> reported;
  for (const Json& item : value) {
    if (!item.is_string()) continue;
    const auto& domain = item.get_ref<const std::string&>();
    std::string lowered = lowerCase(domain);
    // The insert copies lowered, which leaves it intact for the move into reported. With
    // "Shop.example", "shop.example", "SHOP.EXAMPLE", the second fails here and is reported; the
    // third fails both inserts and adds nothing.
    if (seen.insert(lowered).second) continue;
    if (reported.insert(std::move(lowered)).second) {
      checker.report(domain + " appears more than once in the domain list. No duplicates are allowed");
    }
  }
  return domains;
}

std::string ToolVersions::operator()(Checker& checker, const Json& value) const {
  if (!value.is_string()) {
    reportWrongKind(checker, "text", value);
    return {};
  }
  const auto& tools = value.get_ref<const std::string&>();
  if (const auto line = findInvalidToolVersionsLine(tools)) {
    std::string message = "invalid .tool-versions line: \"";
    message += *line;
    message += '"';
    checker.report(std::move(message));
  }
  return tools;
}

// For the texts light and Dark the message is: must be one of "light", "Dark".
void reportNotOneOf(Checker& checker, std::span<const std::string_view> texts) {
  std::string message = "must be one of ";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) message += ", ";
    message += '"';
    message += texts[i];
    message += '"';
  }
  checker.report(std::move(message));
}

}  // namespace rules
}  // namespace cairnfield::records
