#include "launcher/run_sequence.hpp"

#include <unistd.h>

#include <csignal>
#include <exception>
#include <memory>

#include "launcher/child_environment.hpp"
#include "launcher/child_process.hpp"
#include "launcher/embedded_payloads.hpp"
#include "launcher/gunzip_to_file.hpp"
#include "launcher/launch_error.hpp"
#include "launcher/runtime_libs.hpp"
#include "launcher/signal_relay.hpp"
#include "launcher/start_failure.hpp"
#include "launcher/unpack_directory.hpp"

extern char** environ;

namespace cairnfield::launcher {
namespace {

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

void checkDigest(const std::string& computed, const std::string& expected, const std::string& what) {
  if (computed != expected) {
    throw LaunchError("security warning: the embedded " + what + " failed its integrity check (expected " + expected +
                      ", got " + computed + "); refusing to execute");
  }
}

// Everything from reading the payloads to the child's end. Clean-ups are the destructors of the objects made
// here and run in reverse order: signal delivery stops (B), then the unpack directory goes (A).
int runChild(const std::string& executable, const std::vector<std::string>& userArguments) {
  std::unique_ptr<EmbeddedPayloads> payloads;
  try {
    payloads = std::make_unique<EmbeddedPayloads>(executable);
  } catch (...) {
    rethrowWithContext("failed to read the embedded payloads");
  }

  std::unique_ptr<UnpackDirectory> directory;  // 1-2: made, and removed on every way out
  try {
    directory = std::make_unique<UnpackDirectory>(systemTempDirectory());
  } catch (...) {
    rethrowWithContext("failed to create working directory");
  }

  UnpackedFile runtime;  // 3-4
  try {
    runtime = gunzipToFile(payloads->runtime().compressed, *directory, "node.exe", 0700);
  } catch (...) {
    rethrowWithContext("failed to write node runtime");
  }
  checkDigest(runtime.digest, payloads->runtime().expectedDigest, "node runtime");

  UnpackedFile bundle;  // 5-6
  try {
    bundle = gunzipToFile(payloads->bundle().compressed, *directory, "bundle.js", 0600);
  } catch (...) {
    rethrowWithContext("failed to write javascript bundle");
  }
  checkDigest(bundle.digest, payloads->bundle().expectedDigest, "application bundle");

  std::vector<std::string> arguments{runtime.path, bundle.path};  // 7
  arguments.insert(arguments.end(), userArguments.begin(), userArguments.end());

  std::string libraryDirectory;  // 8
  try {
    libraryDirectory = extractRuntimeLibs(payloads->libs().compressed, payloads->libs().expectedDigest, *directory);
  } catch (...) {
    rethrowWithContext("failed to write the bundled runtime libraries");
  }
  // Everything is unpacked: the launcher's own image, mapped to read the payloads, is given back
  // rather than held for as long as the child runs.
  payloads.reset();

  const std::vector<std::string> environment =  // 9
      childEnvironment(currentEnvironment(), libraryDirectory, EnvironmentRules::Posix);

  SignalRelay relay;  // 10

  pid_t child = 0;  // 11
  try {
    child = startChild(runtime.path, arguments, environment);
  } catch (const std::system_error& error) {
    std::throw_with_nested(LaunchError(explainStartFailure(runtime.path, error)));
  }

  relay.start(child);  // 12

  try {  // 13
    return waitForChild(child, [&relay] { relay.childEnded(); });
  } catch (...) {
    rethrowWithContext("node failed to run");
  }
}

}  // namespace

RunResult run(const std::string& executable, const std::vector<std::string>& userArguments) {
  // A child's status is lost when SIGCHLD is ignored (the kernel reaps it at once), which a parent process can
  // hand down to the launcher through exec; the default disposition keeps it for the wait.
  std::signal(SIGCHLD, SIG_DFL);
  try {
    return RunResult{runChild(executable, userArguments), std::nullopt};
  } catch (const std::exception& error) {
    return RunResult{1, std::string(error.what())};
  }
}

}  // namespace cairnfield::launcher
