/*
 * Writes a project configuration by hand as compact JSON and derives a release id from the SHA-256
 * digest of that text. The field order, the escapes and the number format therefore all count
 * towards the id: changing one of them renames the release of an unchanged configuration. The
 * append helpers extend one string owned by configJsonText, which toReleaseId then hashes.
 */
#include "agent/deploy/release_id.hpp"

#include "agent/base/text.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace cairnfield::releases {

namespace {

void appendText(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[static_cast<unsigned char>(c) >> 4];
          out += kHex[static_cast<unsigned char>(c) & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void appendField(std::string& out, std::string_view name) {
  // A length of 1 means only the opening brace is there, so the first field gets no comma. The
  // caller must therefore start with exactly one character.
  out += out.size() == 1 ? "" : ",";
  appendText(out, name);
  out += ':';
}

void appendBoolean(std::string& out, bool value) { out += value ? "true" : "false"; }

}  // namespace

std::string configJsonText(const records::ProjectConfig& config) {
  std::string out = "{";
  appendField(out, "branch");
  appendText(out, config.branch);
  appendField(out, "buildScript");
  appendText(out, config.buildScript);
  appendField(out, "buildTimeout");
  out += numberText(config.buildTimeout);
  appendField(out, "cwd");
  appendText(out, config.cwd);
  appendField(out, "domains");
  out += '[';
  for (std::size_t i = 0; i < config.domains.size(); ++i) {
    if (i > 0) out += ',';
    appendText(out, config.domains[i]);
  }
  out += ']';
  appendField(out, "enabled");
  appendBoolean(out, config.enabled);
  appendField(out, "installScript");
  appendText(out, config.installScript);
  appendField(out, "installTimeout");
  out += numberText(config.installTimeout);
  // An absent port, a null one and a number give three different texts, and so different digests.
  if (config.port.isPresent()) {
    appendField(out, "port");
    out += config.port.hasValue() ? numberText(config.port.value()) : "null";
  }
  appendField(out, "tools");
  appendText(out, config.tools);
  appendField(out, "useMiseFile");
  appendBoolean(out, config.useMiseFile);
  if (const auto* site = config.staticSettings()) {
    appendField(out, "isSpa");
    appendBoolean(out, site->isSpa);
    appendField(out, "isStatic");
    appendBoolean(out, true);
    appendField(out, "outputDir");
    appendText(out, site->outputDir);
  } else {
    appendField(out, "isStatic");
    appendBoolean(out, false);
    appendField(out, "runScript");
    appendText(out, config.serverSettings()->runScript);
  }
  out += '}';
  return out;
}

std::string toReleaseId(std::string_view commitSha, const records::ProjectConfig& config) {
  const std::string text = configJsonText(config);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("cannot compute the SHA-256 digest of a configuration");
  }
  // Six of the 32 digest bytes give the 12 hexadecimal digits.
  return std::string(commitSha) + "-" + lowerHex(std::span(digest, 6));
}

}  // namespace cairnfield::releases
