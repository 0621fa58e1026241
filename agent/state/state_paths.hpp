#pragma once
// Where the agent keeps what must outlive one run: `.config/cairnfield` in the user's home
// directory, the same on every platform; nothing moves it.

#include <filesystem>

namespace cairnfield {

class StatePaths {
 public:
  // The state directory under `home`.
  explicit StatePaths(const std::filesystem::path& home);

  // The state directory of the user running the agent: HOME, or the home directory of the
  // user's account when HOME is unset or empty.
  static StatePaths forCurrentUser();

  // The state directory itself.
  const std::filesystem::path& stateDir() const { return stateDir_; }
  // `projects` inside the state directory, one subdirectory per project id.
  std::filesystem::path projectsDir() const { return stateDir_ / "projects"; }

  std::filesystem::path credentialsFile() const { return stateDir_ / "credentials.json"; }
  std::filesystem::path agentFile() const { return stateDir_ / "agent.json"; }
  std::filesystem::path assignmentsFile() const { return stateDir_ / "assignments.json"; }
  std::filesystem::path deploymentsFile() const { return stateDir_ / "deployments.json"; }
  // The file whose lock the running daemon holds; it holds the daemon's pid as text.
  std::filesystem::path daemonLockFile() const { return stateDir_ / "daemon.lock"; }
  // What the running daemon publishes for `cairnfield status`.
  std::filesystem::path daemonStatusFile() const { return stateDir_ / "daemon-status.json"; }
  // Space held back for the state files' writes on a full disk (SpaceReserve).
  std::filesystem::path reserveFile() const { return stateDir_ / "reserve"; }

 private:
  std::filesystem::path stateDir_;
};

}  // namespace cairnfield
