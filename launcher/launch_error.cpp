/*
 * Rewraps the exception in flight with added context; one not derived from std::exception passes
 * through unchanged.
 */
#include "launcher/launch_error.hpp"

#include <exception>

namespace cairnfield::launcher {

void rethrowWithContext(const std::string& context) {
  try {
    throw;
  } catch (const std::exception& error) {
    std::throw_with_nested(LaunchError(context + ": " + error.what()));
  }
}

}  // namespace cairnfield::launcher
