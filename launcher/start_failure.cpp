/*
 * Builds the error text for a failed start, adding a diagnosis only when every check points to a
 * missing ELF loader.
 */
#include "launcher/start_failure.hpp"

#include <sys/stat.h>

#include "launcher/elf_interpreter.hpp"
#include "launcher/go_quote.hpp"

namespace cairnfield::launcher {

std::string explainStartFailure(const std::string& runtimePath, const std::system_error& startError) {
  std::string message = std::string("failed to start node: ") + startError.what();
  struct stat status {};
  // The kernel reports a missing interpreter with the same "no such file" error as a missing
  // program, so the runtime must be shown to exist before the loader is suspected.
  if (startError.code() != std::errc::no_such_file_or_directory || ::stat(runtimePath.c_str(), &status) != 0) {
    return message;
  }
  const std::string interpreter = elfInterpreter(runtimePath);
  if (interpreter.empty()) return message;
  // c_str() would end at an embedded NUL and stat would test a shorter path, so such a name counts
  // as missing.
  const bool interpreterExists =
      interpreter.find('\0') == std::string::npos && ::stat(interpreter.c_str(), &status) == 0;
  if (interpreterExists) return message;
  // Any loader path without "musl" in it is taken for glibc.
  const std::string hint =
      interpreter.find("musl") != std::string::npos
          ? "this binary carries a musl build of node, but this host does not provide that loader (it looks like a "
            "glibc system, e.g. Debian or Ubuntu)"
          : "this binary carries a glibc build of node, but this host does not provide that loader (it looks like a "
            "musl system, e.g. Alpine)";
  return "failed to start node: the embedded node runtime requires the ELF interpreter " + goQuote(interpreter) +
         ", which does not exist on this system -- " + hint + ". The runtime itself was extracted fine (" +
         runtimePath +
         "); it is the loader that is missing. Rebuild this application with a target "
         "matching the host's C library";
}

}  // namespace cairnfield::launcher
