#pragma once
// A program that an end-to-end test starts in the background, in a process group of its own, with
// its standard output and standard error appended to one log file.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/base/json.hpp"
#include "tests/support/test_files.hpp"

extern char** environ;

namespace cairnfield::testing {

class LaunchedProgram {
 public:
  // Starts `program` with `arguments` and the test's environment with `variables` laid over it.
  LaunchedProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  const std::map<std::string, std::string>& variables, std::filesystem::path logFile)
      : logFile_(std::move(logFile)) {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const auto equals = text.find('=');
      if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : variables) environment[name] = value;
    std::vector<std::string> envText;
    for (const auto& [name, value] : environment) envText.push_back(name + "=" + value);
    std::vector<std::string> argvText{program.string()};
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const auto argv = pointers(argvText);
    const auto envp = pointers(envText);
    const int error = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw std::system_error(error, std::generic_category(), "cannot start " + program.string());
  }

  LaunchedProgram(const LaunchedProgram&) = delete;
  LaunchedProgram& operator=(const LaunchedProgram&) = delete;

  // Kills the whole process group when it still runs, and reaps the program.
  ~LaunchedProgram() {
    if (running()) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // True until the program has ended (it is reaped here).
  bool running() {
    if (status_) return false;
    int status = 0;
    rusage usage{};
    if (::wait4(pid_, &status, WNOHANG, &usage) != pid_) return true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    peakKiB_ = usage.ru_maxrss;
    return false;
  }

  // Once it has ended: the peak resident memory in KiB of the program, or of a child that it
  // waited for when that was larger.
  std::optional<long> peakKiB() {
    running();
    return peakKiB_;
  }

  // The exit status once it has ended (128 + the signal when a signal ended it).
  std::optional<int> exitStatus() {
    running();
    return status_;
  }

  // Sends `signal` to the program itself, or with `group` to its whole process group.
  void signal(int signal, bool group = false) const { ::kill(group ? -pid_ : pid_, signal); }

  // Everything it wrote so far.
  std::string output() const { return readFile(logFile_); }

 private:
  static std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
  }

  std::filesystem::path logFile_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::optional<long> peakKiB_;
};

// Packs `agent` with the settings `bundle` into the launcher `output` with the packer `packer`, as the
// product is packed; `dir` receives bundle.json and pack.log. Throws with the packer's output when it
// fails or runs past `limit`.
inline void packLauncher(const std::filesystem::path& packer, const std::filesystem::path& agent, const Json& bundle,
                         const std::filesystem::path& output, const std::filesystem::path& dir,
                         std::chrono::seconds limit = std::chrono::seconds(120)) {
  writeFile(dir / "bundle.json", bundle.dump());
  LaunchedProgram pack(
      packer, {"--runtime", agent.string(), "--bundle", (dir / "bundle.json").string(), "--output", output.string()},
      {}, dir / "pack.log");
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pack.running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (pack.running() || pack.exitStatus() != 0) throw std::runtime_error("packing failed: " + pack.output());
}

}  // namespace cairnfield::testing
