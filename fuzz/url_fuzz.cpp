// The URL parser: an input (or a base URL, a line feed and an input relative to it) that parses
// serialises to an href that parses again to the same href. Hosts parse to a serialisation that
// parses to itself; percent-encoding with the component set decodes back to the input.

#include <optional>
#include <string>

#include "agent/url/url.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace cairnfield;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);

  std::optional<url::Url> parsed;
  if (const auto lineFeed = text.find('\n'); lineFeed == std::string_view::npos) {
    parsed = url::parse(text);
  } else if (const auto base = url::parse(text.substr(0, lineFeed))) {
    parsed = url::parse(text.substr(lineFeed + 1), &*base);
  }
  if (parsed) {
    const std::string href = parsed->href();
    const auto reparsed = url::parse(href);
    require(reparsed.has_value(), "an href parses");
    require(reparsed->href() == href, "an href parses to itself");
    (void)parsed->origin();
    (void)parsed->host();
  }

  for (const bool isOpaque : {false, true}) {
    if (const auto host = url::parseHost(text, isOpaque)) {
      const auto again = url::parseHost(*host, isOpaque);
      require(again == host, "a serialised host parses to itself");
    }
  }

  require(url::percentDecode(url::percentEncode(text, url::EncodeSet::component)) == text,
          "percent-encoding with the component set decodes back");
  return 0;
}
