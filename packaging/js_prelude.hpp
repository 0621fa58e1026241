#pragma once
// The prelude that gives an ES-module bundle the globals `require`, `__filename` and `__dirname`.

#include <string>
#include <string_view>

namespace cairnfield::packaging {

// The prelude's statements, ending with a line break.
extern const std::string_view kJsPrelude;

// `bundle` with the prelude before its code; a leading "#!" line stays first, where the runtime requires it.
std::string withJsPrelude(std::string_view bundle);

}  // namespace cairnfield::packaging
