/*
 * Ties the installer, the tool manager's directories and the command runner together. prepare
 * installs the binary if needed, lets it install a release's tools and reads back the variables
 * that activate them; a caller hands these to run, which wraps the project's script in a tool
 * manager command. run does not install anything itself, so prepare or ensure has to come first.
 */
#include "agent/host/mise/toolchain.hpp"

#include "agent/base/files.hpp"
#include "agent/exec/command_runner.hpp"
#include "agent/host/mise/mise_assets.hpp"
#include "agent/host/mise/mise_environment.hpp"
#include "agent/host/mise/script_command.hpp"
#include "agent/host/mise/shell_script.hpp"
#include "agent/records/validation.hpp"

#include <utility>

namespace cairnfield::mise {
namespace asio = boost::asio;

Toolchain::Toolchain(installer::Installer& installer, StatePaths paths, std::string version, std::string releaseBase,
                     host::Platform platform)
    : installer_(installer),
      paths_(std::move(paths)),
      version_(std::move(version)),
      releaseBase_(std::move(releaseBase)),
      platform_(std::move(platform)) {}

std::filesystem::path Toolchain::binaryPath() const { return miseBinary(miseDir(paths_), platform_.os); }

asio::awaitable<std::filesystem::path> Toolchain::ensure() {
  // Throws for an unsupported platform before the installer is called.
  const MiseAsset release = miseAsset(platform_, version_, releaseBase_);
  installer::InstallRequest request;
  request.archiveUrl = release.archiveUrl;
  request.asset = release.asset;
  request.binaryPath = binaryPath();
  request.checksumAlgo = "sha256";
  request.checksumUrl = release.checksumUrl;
  // The binary path lies below this same directory, two folders deeper, matching the layout of the
  // archive.
  request.installDir = miseDir(paths_);
  request.label = "mise " + version_;
  co_return co_await installer_.installBinary(std::move(request));
}

// The arguments are taken by value because the coroutine still uses them after it has been
// suspended.
asio::awaitable<ToolEnvironment> Toolchain::prepare(std::filesystem::path dir, std::string tools, bool useMiseFile,
                                                    confine::Sandbox sandbox) {
  const std::filesystem::path binary = co_await ensure();
  if (!useMiseFile) {
    const std::filesystem::path toolVersions = dir / ".tool-versions";
    // The file comes from the project's repository: a symbolic link there must not steer the
    // write to a file outside the release.
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(toolVersions))) {
      std::filesystem::remove(toolVersions);
    }
    // Written before the install command runs in `dir`, so that the tool manager finds the list
    // there.
    files::atomic::write(toolVersions, tools);
  }

  exec::RunOptions options;
  options.cwd = dir;
  // Each overlay wins over what lies beneath it: the sandbox over the six variables, those over
  // the agent's. Names such as MISE_ENV are not among the six, so an overlay alone would let an
  // inherited one through; hence the removal first.
  options.env =
      processes::overlayEnvironment(processes::overlayEnvironment(withoutMiseVariables(processes::agentEnvironment()),
                                                                  miseEnvironment(paths_), platform_.os),
                                    sandbox.environment, platform_.os);
  // The environment is complete as built; extending it would bring the dropped variables back.
  options.extendEnv = false;
  options.restrictions = std::move(sandbox.restrictions);
  std::vector<std::string> install{"install"};
  // A failed install throws here, so the variables are not asked for when tools are missing.
  co_await exec::run(binary.string(), std::move(install), options);
  std::vector<std::string> env{"env", "--json"};
  const exec::RunResult printed = co_await exec::run(binary.string(), std::move(env), options);

  const Json parsed = Json::parse(printed.stdout);
  records::Checker checker;
  // The checker gathers mismatches instead of throwing at once, so `variables` may be used only
  // after throwIfIssues has passed.
  const auto variables = records::rules::mapOf(records::rules::text)(checker, parsed);
  checker.throwIfIssues();
  co_return ToolEnvironment(variables.begin(), variables.end());
}

asio::awaitable<void> Toolchain::run(ProjectScript script) {
  // Tested here on the bare script: once wrapped as "<binary> x -- ", the line is no longer blank
  // and runShellScript's own test would let it through.
  if (isBlankScript(script.script)) co_return;
  ShellScript shell;
  shell.cwd = std::move(script.cwd);
  // This is only the upper layer; runShellScript lays it over the agent's environment. As in
  // prepare, the sandbox's variables come last and win.
  shell.env = processes::overlayEnvironment(
      processes::overlayEnvironment(std::move(script.env), miseEnvironment(paths_), platform_.os),
      script.sandbox.environment, platform_.os);
  shell.logFile = std::move(script.logFile);
  shell.logBound = std::move(script.logBound);
  // The path is computed, not checked, so a missing binary shows up only as a failure of the shell
  // command.
  shell.script = toolCommandLine(binaryPath(), script.project.config.useMiseFile, script.project.config.tools,
                                 script.script, platform_.os);
  shell.timeout = script.timeout;
  shell.restrictions = std::move(script.sandbox.restrictions);
  co_await runShellScript(std::move(shell));
}

}  // namespace cairnfield::mise
