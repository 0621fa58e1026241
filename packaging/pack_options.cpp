/*
 * Turns the arguments into PackOptions in two passes. The first splits them into names and values
 * and rejects unknown, repeated or empty ones; the second takes the values from the map, insists
 * on the required ones and checks conflicts, digests and the level. A help option ends the first
 * pass at once, so a result with `help` set may lack everything else. Paths are only copied here,
 * without looking at the file system.
 */
#include "packaging/pack_options.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

namespace cairnfield::packaging {
namespace {

// Accepts both letter cases. The cast matters because std::isxdigit is undefined for negative
// values, which a plain char can have.
bool isHexDigest(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

std::string packUsage() {
  return "usage: cairnfield-pack --runtime FILE --bundle FILE [--libs DIR | --libs-tar FILE] [--js-prelude]\n"
         "                      --output FILE [--runtime-digest HEX] [--bundle-digest HEX] [--libs-digest HEX]\n"
         "                      [--runtime-level 0-9]\n";
}

PackOptions parsePackOptions(const std::vector<std::string>& arguments) {
  static const std::set<std::string> kValued = {"--runtime",       "--bundle",      "--libs",
                                                "--libs-tar",      "--output",      "--runtime-digest",
                                                "--bundle-digest", "--libs-digest", "--runtime-level"};
  std::map<std::string, std::string> values;
  PackOptions options;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    std::string name = arguments[index];
    // Mistakes before the help option still throw, while those after it are not looked at. In
    // "--runtime --help" the second word is taken as the value of --runtime and never gets here.
    if (name == "--help" || name == "-h") {
      options.help = true;
      return options;
    }
    if (name == "--js-prelude") {
      if (options.jsPrelude) throw UsageError("--js-prelude is given twice");
      options.jsPrelude = true;
      continue;
    }
    std::optional<std::string> value;
    // Splits at the first "=", so "--output=a=b" gives the value "a=b". "--js-prelude=x" also ends
    // up here and is refused as unknown, because that flag is not among the valued options.
    if (const auto equals = name.find('='); name.starts_with("--") && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    if (!kValued.contains(name)) throw UsageError("unknown argument " + arguments[index]);
    if (!value) {
      if (index + 1 >= arguments.size()) throw UsageError(name + " needs a value");
      // Consumes the next argument whatever it looks like, and moves the index so the loop does
      // not read it again as a name.
      value = arguments[++index];
    }
    if (value->empty()) throw UsageError(name + " needs a value");
    // emplace does not replace an existing entry, so "--libs a --libs=b" is reported rather than
    // the later value winning.
    if (!values.emplace(name, *value).second) throw UsageError(name + " is given twice");
  }

  const auto take = [&values](const std::string& name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
  const auto required = [&take](const std::string& name) {
    auto value = take(name);
    if (!value) throw UsageError(name + " is required");
    return *value;
  };
  // Checked in this order, so when several are missing the message names the first.
  options.runtime = required("--runtime");
  options.bundle = required("--bundle");
  options.output = required("--output");
  if (auto libs = take("--libs")) options.libsDir = *libs;
  if (auto libsTar = take("--libs-tar")) options.libsTar = *libsTar;
  if (options.libsDir && options.libsTar) throw UsageError("--libs and --libs-tar exclude each other");
  // Each pair ties an option to the field it fills. A field stays empty when its option is absent,
  // and a given digest keeps its letter case.
  for (auto [name, digest] :
       {std::pair{"--runtime-digest", &options.runtimeDigest}, std::pair{"--bundle-digest", &options.bundleDigest},
        std::pair{"--libs-digest", &options.libsDigest}}) {
    *digest = take(name);
    if (*digest && !isHexDigest(**digest)) throw UsageError(std::string(name) + " must be 64 hexadecimal characters");
  }
  if (auto level = take("--runtime-level")) {
    // Demanding exactly one character rejects "10" and "-1" and keeps the subtraction below within
    // 0 to 9.
    if (level->size() != 1 || (*level)[0] < '0' || (*level)[0] > '9') {
      throw UsageError("--runtime-level must be a digit from 0 to 9");
    }
    options.runtimeLevel = (*level)[0] - '0';
  }
  return options;
}

}  // namespace cairnfield::packaging
