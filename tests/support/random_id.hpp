#pragma once
// Random project ids, so that tests running side by side never act on each other's processes.

#include <cstdio>
#include <random>
#include <string>

namespace cairnfield::testing {

// A fresh random id in the form of a UUID (version 4, variant 1).
inline std::string randomProjectId() {
  std::mt19937_64 random{std::random_device{}()};
  char text[37];
  std::snprintf(text, sizeof text, "%08llx-0000-4000-8000-%012llx", static_cast<unsigned long long>(random() >> 32),
                static_cast<unsigned long long>(random() & 0xffffffffffffULL));
  return text;
}

}  // namespace cairnfield::testing
