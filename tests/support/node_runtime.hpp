#pragma once
// Whether the machine's Node.js can run the launcher's kind of bundle: an ES module in a file
// named ".js", which Node.js recognises by its syntax only from 20.19, 22.7 and 23 on.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace cairnfield::testing {

// Why the Node.js at `node` cannot run an ES-module bundle named ".js", or nothing when it can.
inline std::optional<std::string> whyNodeCannotRunModuleBundles(const std::filesystem::path& node) {
  if (!std::filesystem::exists(node)) return "no Node.js at " + node.string();
  const std::string command = "'" + node.string() + "' --version 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  char text[64] = {};
  if (pipe == nullptr || std::fgets(text, sizeof text, pipe.get()) == nullptr) {
    return "cannot read the version of " + node.string();
  }
  int major = 0;
  int minor = 0;
  if (std::sscanf(text, "v%d.%d", &major, &minor) != 2) return "unexpected Node.js version " + std::string(text);
  const bool detectsModules = major >= 23 || (major == 22 && minor >= 7) || (major == 20 && minor >= 19);
  if (detectsModules) return std::nullopt;
  std::string version(text);
  while (!version.empty() && (version.back() == '\n' || version.back() == '\r')) version.pop_back();
  return "Node.js " + version + " does not run ES-module syntax from a .js file (20.19, 22.7 or later does)";
}

}  // namespace cairnfield::testing
