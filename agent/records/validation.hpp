#pragma once
// Validation of decoded JSON values against the rules of the service records. A Checker walks
// the value with a path of field names and list positions, records every broken rule as an
// issue and carries on, so one validation reports all the issues it finds. Record types build
// on it with a pair `static T check(Checker&, const Json&)` (usable nested, issues carry the
// full path) and `static T validate(const Json&)` (throws ValidationError).

#include "agent/base/json.hpp"
#include "agent/records/instant.hpp"
#include "agent/records/nullable.hpp"

#include <nlohmann/ordered_map.hpp>

#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace cairnfield::records {

// One step of an issue's path: a field name or a list position.
using PathElement = std::variant<std::string, std::size_t>;

// One broken rule: where it broke, from the validated value's top down, and how.
struct Issue {
  std::vector<PathElement> path;
  std::string message;

  friend bool operator==(const Issue&, const Issue&) = default;
};

// The path elements joined with "." (list positions in decimal).
std::string formatPath(const std::vector<PathElement>& path);

// "<path>: <message>", or the bare message when the path is empty.
std::string formatIssue(const Issue& issue);

// Every issue formatted, joined with ", ".
std::string formatIssues(const std::vector<Issue>& issues);

// Raised when a value breaks its record's rules; holds every issue found. what() gives them
// formatted as formatIssues does.
class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(std::vector<Issue> issues);
  const std::vector<Issue>& issues() const noexcept { return issues_; }

 private:
  std::vector<Issue> issues_;
};

// Collects issues while a value is walked. The path holds views of field names, which the
// validated value (or the record code's literals) keep alive; a path is only copied when an
// issue is recorded.
class Checker {
 public:
  // Records `message` as an issue at the current path.
  void report(std::string message);

  bool hasIssues() const { return !issues_.empty(); }
  const std::vector<Issue>& issues() const { return issues_; }

  // Throws a ValidationError with every recorded issue, if there is one.
  void throwIfIssues() const;

  // Adds one step to the path for as long as it lives.
  class Step {
   public:
    Step(Checker& checker, std::string_view field) : checker_(checker) { checker.path_.emplace_back(field); }
    Step(Checker& checker, std::size_t index) : checker_(checker) { checker.path_.emplace_back(index); }
    ~Step() { checker_.path_.pop_back(); }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    Checker& checker_;
  };

 private:
  std::vector<std::variant<std::string_view, std::size_t>> path_;
  std::vector<Issue> issues_;
};

// The kind of a JSON value as messages name it: null, boolean, number, text, list, object.
std::string_view jsonKindName(const Json& value);

// Records "expected <expected>, received <kind of value>".
void reportWrongKind(Checker& checker, std::string_view expected, const Json& value);

// Validates `value` as record T and returns it; throws ValidationError with every issue.
template <class T>
T validateRecord(const Json& value) {
  Checker checker;
  T record = T::check(checker, value);
  checker.throwIfIssues();
  return record;
}

// The text form of each value of an enumeration. Specialise with
// `static constexpr std::array<std::pair<E, std::string_view>, N> entries`.
template <class E>
struct EnumerationTexts;

// The text of `value`, as the records write it.
template <class E>
std::string_view enumerationText(E value) {
  for (const auto& [entry, text] : EnumerationTexts<E>::entries) {
    if (entry == value) return text;
  }
  throw std::logic_error("enumeration value without text");
}

// The value whose text is exactly `text` (case included), or nothing.
template <class E>
std::optional<E> parseEnumeration(std::string_view text) {
  for (const auto& [entry, entryText] : EnumerationTexts<E>::entries) {
    if (entryText == text) return entry;
  }
  return std::nullopt;
}

// A map field: members in the order in which they came.
template <class T>
using TextMap = nlohmann::ordered_map<std::string, T>;

// True for a version-4 UUID: 8-4-4-4-12 hexadecimal digits (either case), the third group
// beginning with 4, the fourth with 8, 9, a or b.
bool isUuidV4(std::string_view text);

// True when the text is not empty, holds no white space or control character, and "http://"
// followed by it parses as a URL with a host.
bool isValidHostname(std::string_view domain);

// The first line (trimmed) of a tool-versions text that is neither blank, nor a comment, nor a
// tool name followed by one or more versions; nothing when every line is fine.
std::optional<std::string_view> findInvalidToolVersionsLine(std::string_view tools);

// The field kinds. Each rule is called with the checker and the value at the current path,
// reports what it finds wrong and returns its reading of the value (a default-made value when
// the kind does not fit).
namespace rules {

struct Text {
  bool nonEmpty = false;
  std::string operator()(Checker& checker, const Json& value) const;
};

struct Uuid {
  std::string operator()(Checker& checker, const Json& value) const;
};

struct PointInTime {
  Instant operator()(Checker& checker, const Json& value) const;
};

struct Boolean {
  bool operator()(Checker& checker, const Json& value) const;
};

struct Number {
  bool whole = false;
  double min = -std::numeric_limits<double>::infinity();
  double max = std::numeric_limits<double>::infinity();
  double operator()(Checker& checker, const Json& value) const;
};

// Text that parses as an absolute URL.
struct AbsoluteUrl {
  std::string operator()(Checker& checker, const Json& value) const;
};

// A list of hostnames without duplicates (compared in lower case).
struct DomainList {
  std::vector<std::string> operator()(Checker& checker, const Json& value) const;
};

// The content of a tool-versions file; at most one issue, for the first bad line.
struct ToolVersions {
  std::string operator()(Checker& checker, const Json& value) const;
};

// Reports the "must be one of ..." issue of an enumeration with the given texts.
void reportNotOneOf(Checker& checker, std::span<const std::string_view> texts);

template <class E>
struct Enumeration {
  E operator()(Checker& checker, const Json& value) const {
    if (!value.is_string()) {
      reportWrongKind(checker, "text", value);
      return E{};
    }
    if (auto parsed = parseEnumeration<E>(value.get_ref<const std::string&>())) return *parsed;
    constexpr auto& entries = EnumerationTexts<E>::entries;
    std::array<std::string_view, entries.size()> texts;
    for (std::size_t i = 0; i < entries.size(); ++i) texts[i] = entries[i].second;
    reportNotOneOf(checker, texts);
    return E{};
  }
};

template <class Rule>
using Result = std::invoke_result_t<const Rule&, Checker&, const Json&>;

template <class Rule>
struct ListOf {
  Rule element;
  std::vector<Result<Rule>> operator()(Checker& checker, const Json& value) const {
    std::vector<Result<Rule>> list;
    if (!value.is_array()) {
      reportWrongKind(checker, "list", value);
      return list;
    }
    list.reserve(value.size());
    std::size_t index = 0;
    for (const Json& item : value) {
      Checker::Step step(checker, index++);
      list.push_back(element(checker, item));
    }
    return list;
  }
};

template <class Rule>
struct MapOf {
  Rule member;
  TextMap<Result<Rule>> operator()(Checker& checker, const Json& value) const {
    TextMap<Result<Rule>> map;
    if (!value.is_object()) {
      reportWrongKind(checker, "object", value);
      return map;
    }
    for (const auto& [key, memberValue] : value.get_ref<const Json::object_t&>()) {
      Checker::Step step(checker, std::string_view(key));
      map[key] = member(checker, memberValue);
    }
    return map;
  }
};

// A nested record T, checked by T::check.
template <class T>
struct Record {
  T operator()(Checker& checker, const Json& value) const { return T::check(checker, value); }
};

inline constexpr Text text{};
inline constexpr Text nonEmptyText{.nonEmpty = true};
inline constexpr Uuid uuid{};
inline constexpr PointInTime pointInTime{};
inline constexpr Boolean boolean{};
inline constexpr AbsoluteUrl absoluteUrl{};
inline constexpr DomainList domainList{};
inline constexpr ToolVersions toolVersions{};
template <class E>
inline constexpr Enumeration<E> enumeration{};
template <class T>
inline constexpr Record<T> record{};

template <class Rule>
ListOf<Rule> listOf(Rule element) {
  return {std::move(element)};
}

template <class Rule>
MapOf<Rule> mapOf(Rule member) {
  return {std::move(member)};
}

}  // namespace rules

// The members of an object being checked. Reports once when the value is not an object; then
// every field reads as missing and reports nothing more.
class Fields {
 public:
  Fields(Checker& checker, const Json& value);

  bool isObject() const { return object_ != nullptr; }
  Checker& checker() const { return checker_; }

  // The member named `name`, or null when it is missing.
  const Json* find(std::string_view name) const;

  // A field that must be present.
  template <class Rule>
  rules::Result<Rule> required(std::string_view name, const Rule& rule) const {
    const Json* member = find(name);
    if (member == nullptr) {
      if (isObject()) {
        Checker::Step step(checker_, name);
        checker_.report("required");
      }
      return {};
    }
    Checker::Step step(checker_, name);
    return rule(checker_, *member);
  }

  // A field that may be missing, but not null.
  template <class Rule>
  std::optional<rules::Result<Rule>> optional(std::string_view name, const Rule& rule) const {
    const Json* member = find(name);
    if (member == nullptr) return std::nullopt;
    Checker::Step step(checker_, name);
    return rule(checker_, *member);
  }

  // A field that may be missing or null.
  template <class Rule>
  Nullable<rules::Result<Rule>> nullable(std::string_view name, const Rule& rule) const {
    const Json* member = find(name);
    if (member == nullptr) return {};
    if (member->is_null()) return nullptr;
    Checker::Step step(checker_, name);
    return rule(checker_, *member);
  }

  // A field that takes `fallback` when it is missing (a null is checked, and fails).
  template <class Rule>
  rules::Result<Rule> withDefault(std::string_view name, const Rule& rule, rules::Result<Rule> fallback) const {
    const Json* member = find(name);
    if (member == nullptr) return fallback;
    Checker::Step step(checker_, name);
    return rule(checker_, *member);
  }

 private:
  Checker& checker_;
  const Json::object_t* object_ = nullptr;
};

}  // namespace cairnfield::records
