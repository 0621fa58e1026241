#include "packaging/js_prelude.hpp"

namespace cairnfield::packaging {

// The globals are set only where the runtime has not provided them, and like the runtime's own they are
// configurable, writable and not enumerable. `globalThis.x` is tested rather than `x`, so that a bundle that
// declares its own top-level `require` does not trip over it here.
const std::string_view kJsPrelude =
    R"(import { createRequire as __stroxCreateRequire } from "node:module";
import { fileURLToPath as __stroxFileURLToPath } from "node:url";
import { dirname as __stroxDirname } from "node:path";
if (typeof globalThis.require !== "function") {
  Object.defineProperty(globalThis, "require", {
    value: __stroxCreateRequire(import.meta.url), configurable: true, writable: true, enumerable: false });
}
if (typeof globalThis.__filename !== "string") {
  const __stroxFilename = __stroxFileURLToPath(import.meta.url);
  Object.defineProperty(globalThis, "__filename", {
    value: __stroxFilename, configurable: true, writable: true, enumerable: false });
  Object.defineProperty(globalThis, "__dirname", {
    value: __stroxDirname(__stroxFilename), configurable: true, writable: true, enumerable: false });
}
)";

std::string withJsPrelude(std::string_view bundle) {
  std::size_t keep = 0;
  if (bundle.starts_with("#!")) {
    const auto lineEnd = bundle.find('\n');
    keep = lineEnd == std::string_view::npos ? bundle.size() : lineEnd + 1;
  }
  std::string result(bundle.substr(0, keep));
  if (keep > 0 && result.back() != '\n') result.push_back('\n');
  result += kJsPrelude;
  result += bundle.substr(keep);
  return result;
}

}  // namespace cairnfield::packaging
