#pragma once
// The toolchain manager: installs the tool manager into the agent's state directory, prepares
// a release directory (its `.tool-versions`, the tools installed, the environment that activates
// them) and runs a project's install and build scripts under those tools.

#include "agent/host/confine/confinement.hpp"
#include "agent/host/installer/installer.hpp"
#include "agent/host/processes/log_pipe.hpp"
#include "agent/host/processes/merge_env.hpp"
#include "agent/platform/platform.hpp"
#include "agent/records/project.hpp"
#include "agent/state/state_paths.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace cairnfield::mise {

// The variables that the tool manager gives for a release directory.
using ToolEnvironment = processes::Environment;

// A project script to run under the project's tools.
struct ProjectScript {
  // Declared so that ProjectScript is no aggregate (see ShellScript).
  ProjectScript() = default;

  // The project's working directory inside the release.
  std::filesystem::path cwd;
  // The tool environment that prepare returned.
  ToolEnvironment env;
  // The release's build log; the script's output is appended to it.
  std::filesystem::path logFile;
  // The log writer that keeps the build log bounded; without one the output is appended directly.
  std::optional<processes::LogBound> logBound;
  // The project, for its `tools` text and its `useMiseFile` flag.
  records::Project project;
  // The project's script text (install or build script).
  std::string script;
  // Time limit in whole seconds.
  int timeout = 120;
  // What the script runs under: its restrictions, and its home laid over the environment.
  confine::Sandbox sandbox;
};

class Toolchain {
 public:
  // The tool manager of `version`, downloaded from `releaseBase` through `installer`, kept in
  // `mise` inside the state directory of `paths`. The installer must outlive the toolchain.
  Toolchain(installer::Installer& installer, StatePaths paths, std::string version, std::string releaseBase,
            host::Platform platform = host::currentPlatform());

  // Installs the tool manager unless it is present; returns the path of its binary. Fails as
  // installBinary fails, or with "unsupported platform/arch combo: <os>/<arch>".
  boost::asio::awaitable<std::filesystem::path> ensure();

  // Makes the tools of `tools` available in `dir` and returns the environment that activates
  // them: unless `useMiseFile` is set, writes `tools` to `dir/.tool-versions` (also when empty;
  // a symbolic link of that name is replaced, not followed); then runs `mise install` and
  // `mise env --json` in `dir` with the agent's environment less every tool manager variable,
  // plus the tool manager's own six and the sandbox's variables, under the sandbox's restrictions.
  // Fails with the runner's failure, the JSON reader's error, or a ValidationError when the output
  // is no map of texts.
  boost::asio::awaitable<ToolEnvironment> prepare(std::filesystem::path dir, std::string tools, bool useMiseFile,
                                                  confine::Sandbox sandbox = {});

  // Runs the script through `mise x` with the project's tools (see toolCommandLine), its output
  // appended to the log file, under the time limit of runShellScript and the script's sandbox; the
  // environment is the agent's with `env`, the tool manager's six variables and the sandbox's laid
  // over it. A blank script runs nothing and leaves the log untouched.
  boost::asio::awaitable<void> run(ProjectScript script);

  // Where the tool manager's binary lies once installed.
  std::filesystem::path binaryPath() const;

 private:
  installer::Installer& installer_;
  StatePaths paths_;
  std::string version_;
  std::string releaseBase_;
  host::Platform platform_;
};

}  // namespace cairnfield::mise
