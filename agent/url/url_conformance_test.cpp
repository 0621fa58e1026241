// The URL parser against the web-platform-tests URL test data (testdata/urltestdata.json).

#include "agent/url/url.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace cairnfield::url {
namespace {

using nlohmann::json;

// Runs each entry of the JSON test data through parse() and compares the outcome with the expected
// failure or the expected accessor strings. loadCases() repairs the JSON text, parses it and marks
// the entries that concern http(s); cases() keeps the result for both tests. differences() does
// the comparison and returns messages instead of asserting, which lets one test enforce the marked
// cases while the other prints a tally of them all.
struct Case {
  json data;
  bool inScope = false;
};

// The scheme an input string starts with, lower case, or "" when it has none.
std::string leadingScheme(std::string_view text) {
  // Tabs and newlines go first, wherever they stand, and leading controls and spaces after them,
  // so that " ht\ntp:" yields "http" as it does in the parser.
  std::string cleaned;
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  std::size_t i = 0;
  while (i < cleaned.size() && static_cast<unsigned char>(cleaned[i]) <= 0x20) ++i;
  std::string scheme;
  for (; i < cleaned.size(); ++i) {
    const char c = cleaned[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c == ':') return scheme.empty() ? "" : scheme;
    // A letter must come first; digits, "+", "-" and "." count from the second character on. "1a:"
    // and "a/b:" therefore have no scheme.
    if (!alpha && (scheme.empty() || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return "";
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return "";
}

bool isHttp(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// The data holds JavaScript strings, some with lone surrogates; a URL API receives those with
// U+FFFD in their place, and so does the parser here.
std::string replaceLoneSurrogateEscapes(std::string_view text) {
  const auto escapeAt = [&](std::size_t i) -> int {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    return std::stoi(std::string(text.substr(i + 2, 4)), nullptr, 16);
  };
  std::string output;
  output.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      output.push_back(text[i++]);
      continue;
    }
    const int unit = escapeAt(i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      output.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    const int next = escapeAt(i + 6);
    // A high surrogate followed by a low one is a valid pair and is copied as 12 characters, 6 for
    // each escape.
    if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      output.append(text.substr(i, 12));
      i += 12;
    } else {
      // Just the one escape is consumed, so the next is judged afresh: in D800 D800 DC00 the first
      // becomes FFFD and the other two survive as a pair.
      output += "\\uFFFD";
      i += 6;
    }
  }
  return output;
}

std::vector<Case> loadCases() {
  std::ifstream file(std::string(CAIRNFIELD_TESTDATA_DIR) + "/urltestdata.json");
  if (!file) throw std::runtime_error("cannot open urltestdata.json");
  std::stringstream text;
  text << file.rdbuf();
  const json all = json::parse(replaceLoneSurrogateEscapes(text.str()));
  std::vector<Case> cases;
  for (const auto& entry : all) {
    if (!entry.is_object()) continue;  // comments
    Case c{entry};
    const bool failure = entry.value("failure", false);
    const std::string input = entry["input"].get<std::string>();
    // The base may be null, hence the type check. The key itself must exist, since operator[] on a
    // const json object does not add a missing one.
    const bool baseIsHttp = entry["base"].is_string() && isHttp(leadingScheme(entry["base"].get<std::string>()));
    const bool resultIsHttp = !failure && (entry["protocol"] == "http:" || entry["protocol"] == "https:");
    c.inScope = resultIsHttp || baseIsHttp || (failure && isHttp(leadingScheme(input)));
    cases.push_back(std::move(c));
  }
  return cases;
}

const std::vector<Case>& cases() {
  // Loaded on first use and shared by the tests. If loading throws, the static stays uninitialised
  // and the next call tries again.
  static const std::vector<Case> loaded = loadCases();
  return loaded;
}

// What differs between the parser's result and the expectation; empty when the case passes.
std::vector<std::string> differences(const json& data) {
  const std::string input = data["input"].get<std::string>();
  std::optional<Url> base;
  if (data["base"].is_string()) {
    // Every base in the data is a valid URL: one that fails to parse fails its case.
    base = parse(data["base"].get<std::string>());
    if (!base) return {"base " + data["base"].dump() + " failed to parse"};
  }
  const std::optional<Url> url = parse(input, base ? &*base : nullptr);
  if (data.value("failure", false)) {
    // An unexpected success is reported with its href, which shows what the parser made of the
    // input.
    if (url) return {"parsed as \"" + url->href() + "\", expected failure"};
    return {};
  }
  if (!url) return {"failed to parse, expected \"" + data["href"].get<std::string>() + "\""};
  const std::pair<const char*, std::string> actual[] = {
      {"href", url->href()},         {"protocol", url->protocol()}, {"username", url->username()},
      {"password", url->password()}, {"host", url->host()},         {"hostname", url->hostname()},
      {"port", url->port()},         {"pathname", url->pathname()}, {"search", url->search()},
      {"hash", url->hash()},         {"origin", url->origin()},
  };
  std::vector<std::string> found;
  for (const auto& [field, value] : actual) {
    // A field the entry leaves out is not checked, so an entry without "origin" can still pass.
    if (!data.contains(field)) continue;
    const std::string expected = data[field].get<std::string>();
    if (value != expected) found.push_back(std::string(field) + " is \"" + value + "\", expected \"" + expected + "\"");
  }
  return found;
}

std::string describe(const json& data) { return "input " + data["input"].dump() + ", base " + data["base"].dump(); }

TEST(UrlConformanceTest, HttpCasesMatchTheTestData) {
  int total = 0;
  int passed = 0;
  for (const auto& c : cases()) {
    if (!c.inScope) continue;
    ++total;
    const auto found = differences(c.data);
    if (found.empty()) {
      ++passed;
      continue;
    }
    for (const auto& difference : found) ADD_FAILURE() << describe(c.data) << ": " << difference;
  }
  // Guards against an empty pass: if the data or the scope test left few cases, the loop alone
  // would succeed. At least 301 are required.
  EXPECT_GT(total, 300);
  std::cout << "in scope: " << passed << " of " << total << " cases pass\n";
}

// The cases of other schemes are reported, not enforced: the agent only needs http(s) URLs.
TEST(UrlConformanceTest, ReportsAllCases) {
  int total = 0;
  int passed = 0;
  std::ostringstream failures;
  for (const auto& c : cases()) {
    ++total;
    const auto found = differences(c.data);
    if (found.empty()) {
      ++passed;
    } else {
      // One line per failing case, with its first difference only.
      failures << "  " << describe(c.data) << ": " << found.front() << "\n";
    }
  }
  std::cout << "all cases: " << passed << " of " << total << " pass\n" << failures.str();
}

}  // namespace
}  // namespace cairnfield::url
