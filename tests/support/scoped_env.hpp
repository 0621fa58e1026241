#pragma once
// Environment variables of the test process, set for a scope and put back afterwards.

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cairnfield::testing {

// Sets each variable to its value (or clears it where the value is nothing) while it lives, then
// puts back what was there before, also where the test changed it in between.
class ScopedEnv {
 public:
  using Values = std::vector<std::pair<std::string, std::optional<std::string>>>;

  ScopedEnv(std::string name, std::optional<std::string> value)
      : ScopedEnv(Values{{std::move(name), std::move(value)}}) {}
  explicit ScopedEnv(const Values& values) {
    for (const auto& [name, value] : values) {
      const char* before = ::getenv(name.c_str());
      saved_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
      put(name, value);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put(it->first, it->second);
  }

 private:
  static void put(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  Values saved_;
};

}  // namespace cairnfield::testing
