/*
 * Checks where withJsPrelude inserts the prelude, first by comparing strings and then by running
 * the result in Node.js. runNode writes the combined module to a file, runs it and returns the
 * printed text, from which the second test sees whether the globals work.
 */
#include "packaging/js_prelude.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/support/node_runtime.hpp"
#include "tests/support/temp_dir.hpp"

namespace cairnfield::packaging {
namespace {

TEST(JsPrelude, GoesBeforeTheCodeButAfterAHashbangLine) {
  EXPECT_EQ(withJsPrelude("console.log(1);\n"), std::string(kJsPrelude) + "console.log(1);\n");
  EXPECT_EQ(withJsPrelude(""), std::string(kJsPrelude));
  EXPECT_EQ(withJsPrelude("#!/usr/bin/env node\nrun();\n"),
            "#!/usr/bin/env node\n" + std::string(kJsPrelude) + "run();\n");
  // The line break has to be added here, or the prelude's first statement would become part of the
  // hashbang line.
  EXPECT_EQ(withJsPrelude("#!/usr/bin/env node"), "#!/usr/bin/env node\n" + std::string(kJsPrelude));
}

// Runs the machine's Node.js on a module file made of the prelude and `code`; returns what it printed.
std::string runNode(const std::filesystem::path& file, const std::string& code) {
  {
    // The stream lives in its own block so that the file is flushed and closed before Node.js
    // reads it.
    std::ofstream stream(file, std::ios::binary);
    stream << withJsPrelude(code);
  }
  // Standard error is merged in, so a script that fails shows its error message in the failed
  // comparison.
  const std::string command = "/usr/bin/node '" + file.string() + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 4096> buffer{};
  while (const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe.get()))
    out.append(buffer.data(), got);
  return out;
}

TEST(JsPrelude, GivesAModuleTheScriptGlobalsInNode) {
  // Skips instead of failing on machines whose Node.js is not suitable.
  if (const auto reason = cairnfield::testing::whyNodeCannotRunModuleBundles("/usr/bin/node")) GTEST_SKIP() << *reason;
  cairnfield::testing::TempDir dir;
  const auto file = dir / "bundle.js";
  // Within one output line this shows that `require` loads a module, that `__filename` names the
  // bundle and that `__dirname` is its parent directory.
  EXPECT_EQ(runNode(file,
                    "#!/usr/bin/env node\n"
                    "import { join } from 'node:path';\n"
                    "console.log(require('node:path').basename(__filename), __dirname === join(__filename, '..'));\n"),
            "bundle.js true\n");
  // A bundle that brings its own `require` keeps it; the prelude's test does not trip over it.
  EXPECT_EQ(runNode(file,
                    "import { createRequire } from 'node:module';\n"
                    "const require = createRequire(import.meta.url);\n"
                    "console.log(typeof require('node:os').cpus, typeof globalThis.require);\n"),
            "function function\n");
}

}  // namespace
}  // namespace cairnfield::packaging
