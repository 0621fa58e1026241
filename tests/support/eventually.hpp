#pragma once
// Waiting in a test for something that another process brings about.

#include <chrono>
#include <functional>
#include <thread>

namespace cairnfield::testing {

// Whether `condition` holds within `limit`, asked again every few milliseconds.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace cairnfield::testing
