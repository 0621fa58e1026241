/*
 * Runs the validation rules on small JSON texts and compares the issues they leave, formatted as
 * one string, with the expected wording. Most tests hand a table of cases to expectCases, which
 * parses and checks each one through issuesOf. Expected strings therefore fix the wording, the
 * paths and the order of issues all at once. Tests that care about returned values or raw paths
 * use a Checker of their own, and a small Sample record exercises Fields and validateRecord.
 */
#include "agent/records/validation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cairnfield::records {
namespace {

// The issues that `rule` reports for the JSON text `json`, formatted and joined.
template <class Rule>
std::string issuesOf(const Rule& rule, std::string_view json) {
  // A new checker per call keeps the issues of one case out of the next.
  Checker checker;
  // The parsed value is gone after this statement. Formatting afterwards works because recorded
  // issues own their path and message. The rule's return value is dropped, so tests of readings
  // call the rule directly.
  rule(checker, Json::parse(json));
  return formatIssues(checker.issues());
}

TEST(ValidationError, WritesEachIssueAsPathAndMessageJoinedByCommas) {
  // Three shapes of path: names mixed with a position, an empty path, and a lone position. The
  // empty one must come out as the bare message with no leading ": ".
  const ValidationError error({
      {{std::string("projects"), std::size_t{0}, std::string("config"), std::string("domains")}, "bad"},
      {{}, "expected object, received null"},
      {{std::size_t{12}}, "required"},
  });
  EXPECT_STREQ(error.what(), "projects.0.config.domains: bad, expected object, received null, 12: required");
  EXPECT_EQ(error.issues().size(), 3u);
}

// One row of a table: the JSON source of a value and the issues it should cause.
struct RuleCase {
  std::string_view json;
  std::string_view issues;  // formatted; empty when the value passes
};

// Uses EXPECT_EQ, so one failing row does not hide the others, and prints the row's JSON to tell
// which one failed.
void expectCases(const std::function<void(Checker&, const Json&)>& rule, const std::vector<RuleCase>& cases) {
  for (const RuleCase& c : cases) EXPECT_EQ(issuesOf(rule, c.json), c.issues) << c.json;
}

TEST(Rules, TextAndBooleanTakeOnlyTheirOwnKind) {
  expectCases(rules::nonEmptyText, {
                                       {R"("a")", ""},
                                       {R"("")", "must hold at least 1 character"},
                                       {"1", "expected text, received number"},
                                       {"null", "expected text, received null"},
                                       {"[]", "expected text, received list"},
                                   });
  // The same rule without nonEmpty lets the empty text through.
  expectCases(rules::text, {{R"("")", ""}, {"{}", "expected text, received object"}});
  // Nothing is converted between kinds: neither the text "true" nor the number 1 counts as a
  // boolean.
  expectCases(rules::boolean, {
                                  {"false", ""},
                                  {R"("true")", "expected boolean, received text"},
                                  {"1", "expected boolean, received number"},
                              });
}

TEST(Rules, UuidAcceptsVersionFourOnly) {
  // The valid rows cover both letter cases and the variants 9, B and a. Each bad row breaks one
  // thing: version 1, variant c, 35 characters, a hyphen missing at index 8 with the length kept
  // at 36 by an extra digit, and the letter g.
  expectCases(rules::uuid, {
                               {R"("0b7e1c3a-5d2f-4a8b-9c6d-1e2f3a4b5c6d")", ""},
                               {R"("0B7E1C3A-5D2F-4A8B-BC6D-1E2F3A4B5C6D")", ""},
                               {R"("0b7e1c3a-5d2f-4a8b-ac6d-1e2f3a4b5c6d")", ""},
                               {R"("0b7e1c3a-5d2f-1a8b-9c6d-1e2f3a4b5c6d")", "invalid uuid"},
                               {R"("0b7e1c3a-5d2f-4a8b-cc6d-1e2f3a4b5c6d")", "invalid uuid"},
                               {R"("0b7e1c3a-5d2f-4a8b-9c6d-1e2f3a4b5c6")", "invalid uuid"},
                               {R"("0b7e1c3a5d2f-4a8b-9c6d-1e2f3a4b5c6d0")", "invalid uuid"},
                               {R"("0b7e1c3a-5d2f-4a8b-9c6d-1e2f3a4b5c6g")", "invalid uuid"},
                               {R"("")", "invalid uuid"},
                               {"7", "expected text, received number"},
                           });
}

TEST(Rules, PointInTimeTakesIsoTextOrEpochMilliseconds) {
  // 2023 is not a leap year, so February 29 is well-formed text that names no day. 1e300 is a
  // valid JSON number but no usable instant. Both give "invalid date", while a boolean is the
  // wrong kind altogether.
  expectCases(rules::pointInTime, {
                                      {R"("2024-05-01T10:00:00.000Z")", ""},
                                      {"1714557600000", ""},
                                      {"1714557600000.5", ""},
                                      {R"("2023-02-29T00:00:00Z")", "invalid date"},
                                      {R"("soon")", "invalid date"},
                                      {"1e300", "invalid date"},
                                      {"true", "expected point in time, received boolean"},
                                  });
  // The table above shows only that values pass. This compares the reading itself: the number and
  // the ISO text must give the same instant.
  Checker checker;
  EXPECT_EQ(rules::pointInTime(checker, Json(1714557600000.0)), parseInstant("2024-05-01T10:00:00Z"));
}

TEST(Rules, NumberReportsEveryBrokenBound) {
  const rules::Number seconds{.whole = true, .min = 1, .max = 86400};
  // Both bounds are inclusive, as 1 and 86400 show. 120.0 counts as whole. 0.5 breaks two rules
  // and must list both, the whole-number issue first, in the order in which the rule tests them.
  expectCases(seconds, {
                           {"1", ""},
                           {"86400", ""},
                           {"120.0", ""},
                           {"0", "must be at least 1"},
                           {"1.5", "must be a whole number"},
                           {"86401", "must be at most 86400"},
                           {"0.5", "must be a whole number, must be at least 1"},
                           {R"("120")", "expected number, received text"},
                       });
  // Without whole, 8080.5 is fine, and the upper bound is compared without rounding, so 65535.5 is
  // already too large.
  expectCases(rules::Number{.min = 1, .max = 65535}, {{"8080.5", ""}, {"65535.5", "must be at most 65535"}});
}

enum class Shade { light, dark };

}  // namespace

// A specialisation has to stand in a namespace that encloses the primary template, so the unnamed
// namespace is closed for it and opened again afterwards. It must also come before the first use
// of enumeration<Shade>.
template <>
struct EnumerationTexts<Shade> {
  // The second text has a capital letter on purpose of the case check below: "Dark" matches and
  // "dark" does not. The order of the entries is the order in which the issue names them.
  static constexpr std::array<std::pair<Shade, std::string_view>, 2> entries{{
      {Shade::light, "light"},
      {Shade::dark, "Dark"},
  }};
};

namespace {

TEST(Rules, EnumerationMatchesExactTextsAndNamesThemAll) {
  expectCases(rules::enumeration<Shade>, {
                                             {R"("Dark")", ""},
                                             {R"("dark")", R"(must be one of "light", "Dark")"},
                                             {"0", "expected text, received number"},
                                         });
  // Covers both directions, from text to value and from value to text.
  Checker checker;
  EXPECT_EQ(rules::enumeration<Shade>(checker, Json("Dark")), Shade::dark);
  EXPECT_EQ(enumerationText(Shade::light), "light");
}

TEST(Rules, ListsAndMapsCheckEveryMemberUnderItsPosition) {
  // A bad item does not stop the list: positions 1 and 2 are both reported, counted from 0. The
  // issue for a value that is no list has no position, since no step was added yet.
  expectCases(rules::listOf(rules::nonEmptyText),
              {
                  {"[]", ""},
                  {R"(["a", "", 3])", "1: must hold at least 1 character, 2: expected text, received number"},
                  {"{}", "expected list, received object"},
              });
  expectCases(rules::mapOf(rules::text), {
                                             {R"({"a": "x", "b": ""})", ""},
                                             {R"({"a": "x", "b": false})", "b: expected text, received boolean"},
                                             {"[]", "expected object, received list"},
                                         });
  // The key z is placed before a so that sorting, in the parsed object or in the resulting map,
  // would show up as a failure.
  Checker checker;
  const auto map = rules::mapOf(rules::text)(checker, Json::parse(R"({"z": "1", "a": "2"})"));
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()->first, "z");  // members keep the order in which they came
}

// A record with one field of every mark, for the checks of Fields.
struct Sample {
  std::string name;
  std::optional<std::string> nickname;
  Nullable<double> size;
  bool flag = true;

  // Has the signature that rules::record and validateRecord call. Issues come in the order of the
  // calls below, whatever the order of the members in the JSON.
  static Sample check(Checker& checker, const Json& value) {
    // Comes first, so that a value that is no object is reported before the fields are read and
    // each of them then counts as missing.
    const Fields fields(checker, value);
    Sample sample;
    sample.name = fields.required("name", rules::nonEmptyText);
    sample.nickname = fields.optional("nickname", rules::nonEmptyText);
    sample.size = fields.nullable("size", rules::Number{.min = 0});
    // The fallback covers a missing flag only; a null is passed to the boolean rule and reported.
    sample.flag = fields.withDefault("flag", rules::boolean, true);
    return sample;
  }
};

TEST(Fields, ApplyTheMarksOfRequiredOptionalNullableAndDefault) {
  const auto checkSample = [](Checker& checker, const Json& value) { Sample::check(checker, value); };
  // The unknown member "other" is ignored. A missing name is "required", but a null one is present
  // and fails as the wrong kind. The last two rows expect a single issue, with no "name: required"
  // after it.
  expectCases(checkSample, {
                               {R"({"name": "n"})", ""},
                               {R"({"name": "n", "size": null, "other": 1})", ""},
                               {"{}", "name: required"},
                               {R"({"name": null})", "name: expected text, received null"},
                               {R"({"name": "n", "nickname": null})", "nickname: expected text, received null"},
                               {R"({"name": "n", "flag": null})", "flag: expected boolean, received null"},
                               {"[]", "expected object, received list"},
                               {"null", "expected object, received null"},
                           });

  // Shared by the three valid samples below, so the final hasIssues check speaks for all of them.
  Checker checker;
  const Sample missing = Sample::check(checker, Json::parse(R"({"name": "n"})"));
  EXPECT_FALSE(missing.nickname.has_value());
  // Nullable tells a missing member from a null one, which is why isMissing is tested here and
  // isNull further down.
  EXPECT_TRUE(missing.size.isMissing());
  EXPECT_TRUE(missing.flag);
  const Sample present = Sample::check(checker, Json::parse(R"({"name": "n", "nickname": "k", "size": null})"));
  EXPECT_EQ(present.nickname, "k");
  EXPECT_TRUE(present.size.isNull());
  EXPECT_EQ(Sample::check(checker, Json::parse(R"({"name": "n", "size": 2.5})")).size, Nullable<double>(2.5));
  EXPECT_FALSE(checker.hasIssues());
}

TEST(Fields, GoOnAfterAFailedFieldAndNestPaths) {
  const auto checkSamples = [](Checker& checker, const Json& value) {
    rules::listOf(rules::record<Sample>)(checker, value);
  };
  // The list adds the position and Fields adds the name, which gives "1.name". The second item
  // reports all four of its fields, and checking still reaches the third, where 5 is no object and
  // leaves one issue at "2".
  expectCases(checkSamples, {
                                {R"([{"name": "a"}, {"name": "", "nickname": 1, "size": -1, "flag": "no"}, 5])",
                                 "1.name: must hold at least 1 character, 1.nickname: expected text, received number, "
                                 "1.size: must be at least 0, 1.flag: expected boolean, received text, "
                                 "2: expected object, received number"},
                            });
}

TEST(Fields, ValidateRecordThrowsWithEveryIssue) {
  EXPECT_EQ(validateRecord<Sample>(Json::parse(R"({"name": "x"})")).name, "x");
  try {
    validateRecord<Sample>(Json::parse(R"({"size": "big"})"));
    // Reached only if validateRecord returns. FAIL then leaves the test, so the handler's checks
    // cannot be skipped unnoticed.
    FAIL() << "no ValidationError";
  } catch (const ValidationError& error) {
    // The name issue comes first although the JSON holds only size, because check asks for name
    // first.
    EXPECT_STREQ(error.what(), "name: required, size: expected number, received text");
    // An ASSERT, since the next line indexes the second issue and must not run without it.
    ASSERT_EQ(error.issues().size(), 2u);
    EXPECT_EQ(error.issues()[1].path, std::vector<PathElement>{std::string("size")});
  }
}

TEST(Hostname, AcceptsWhatTheUrlParserTakesAsAHost) {
  const struct {
    std::string_view domain;
    bool valid;
  } cases[] = {
      {"example.com", true},
      {"Example.COM", true},
      {"my-app.example.com", true},
      {"localhost", true},
      {"bücher.example", true},
      {"127.0.0.1", true},
      {"[::1]", true},
      {"example.com:8080", true},
      {"example.com/path", true},
      {"", false},
      {"exa mple.com", false},
      {"example.com ", false},
      {"exa\tmple.com", false},
      {"example.com\n", false},
      {"example.com\r\nimport", false},
      {"example.com:99999", false},
      {"exa<mple.com", false},
      {"[::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidHostname(c.domain), c.valid) << c.domain;
}

TEST(DomainList, ReportsBadHostnamesAtTheirPositionAndDuplicatesOnceOnTheList) {
  // Hostname issues come with a position and precede the duplicate issues, which come from a
  // second pass and have none. A duplicate is named in the spelling of its second occurrence, so
  // "a.example" followed by "A.example" reports "A.example". Invalid names still count as
  // duplicates ("a b" and "A B"), but items that are not text do not: the two 1s give only their
  // kind issues.
  expectCases(rules::domainList,
              {
                  {R"([])", ""},
                  {R"(["a.example", "b.example"])", ""},
                  {R"(["a.example", "exa mple.com"])", "1: exa mple.com is not a valid hostname"},
                  {R"([""])", "0:  is not a valid hostname"},
                  {R"(["Shop.example", "shop.example"])",
                   "shop.example appears more than once in the domain list. No duplicates are allowed"},
                  {R"(["Shop.example", "shop.example", "SHOP.EXAMPLE"])",
                   "shop.example appears more than once in the domain list. No duplicates are allowed"},
                  {R"(["a.example", "b.example", "A.example", "B.example"])",
                   "A.example appears more than once in the domain list. No duplicates are allowed, "
                   "B.example appears more than once in the domain list. No duplicates are allowed"},
                  {R"(["BÜCHER.example", "bücher.example"])",
                   "bücher.example appears more than once in the domain list. No duplicates are allowed"},
                  {R"(["a b", "A B"])",
                   "0: a b is not a valid hostname, 1: A B is not a valid hostname, "
                   "A B appears more than once in the domain list. No duplicates are allowed"},
                  {R"([1, 1, "x.example"])", "0: expected text, received number, 1: expected text, received number"},
                  {R"("a.example")", "expected list, received text"},
              });
}

TEST(DomainList, ReportsDuplicatesWithThePathOfTheList) {
  Checker checker;
  {
    // Plays the part of a record field. The block ends the step before the checks, which shows
    // that the issue kept its own copy of the path.
    Checker::Step step(checker, std::string_view("domains"));
    rules::domainList(checker, Json::parse(R"(["A.example", "a.example"])"));
  }
  ASSERT_EQ(checker.issues().size(), 1u);
  // Only the field name is expected: a trailing 1 would mean that the duplicate was reported on
  // the item.
  EXPECT_EQ(checker.issues()[0].path, std::vector<PathElement>{std::string("domains")});
}

// A # starts a comment only at the front of a trimmed line, so "node#fork 20" is a tool with a
// version. Windows line ends must neither count as the blank after a name nor appear in the
// message, hence "node" for "node\r\n". With both ruby and python lacking a version, ruby alone is
// reported.
TEST(ToolVersions, AcceptsToolsWithVersionsCommentsAndBlankLinesAndReportsTheFirstBadLine) {
  const struct {
    std::string_view tools;
    std::string_view issue;
  } cases[] = {
      {"", ""},
      {"node 20", ""},
      {"node 20.11.0\npython 3.12 3.11\n", ""},
      {"# pinned tools\n\n  node   20  \n\tpython\t3.12\n", ""},
      {"node 20\r\npython 3.12\r\n\r\n", ""},
      {"node 20 # the LTS line", ""},
      {"node#fork 20", ""},
      {"#node", ""},
      {"node", R"(invalid .tool-versions line: "node")"},
      {"node 20\n  ruby  \npython\n", R"(invalid .tool-versions line: "ruby")"},
      {"node\r\n", R"(invalid .tool-versions line: "node")"},
      {"node 20\r\nruby\r\n", R"(invalid .tool-versions line: "ruby")"},
  };
  for (const auto& c : cases) {
    Checker checker;
    // The text comes back unchanged, line ends included, even when a line is bad.
    EXPECT_EQ(rules::toolVersions(checker, Json(c.tools)), c.tools);
    EXPECT_EQ(formatIssues(checker.issues()), c.issue) << c.tools;
  }
  EXPECT_EQ(issuesOf(rules::toolVersions, "3"), "expected text, received number");
}

}  // namespace
}  // namespace cairnfield::records
