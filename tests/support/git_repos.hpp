#pragma once
// Bare Git repositories under one directory, as a code host keeps them, for tests: created with
// a default branch, given commits and branches directly, without a working tree. Every call
// runs the real Git synchronously, with the user's and the system's Git configuration left out.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace cairnfield::testing {

// Runs `git` with the arguments in `cwd` to its end, with `env` laid over the test's
// environment; returns standard output with one final line break removed. Throws
// std::runtime_error with Git's error output when it fails.
std::string runGit(const std::vector<std::string>& arguments, const std::filesystem::path& cwd,
                   const std::map<std::string, std::string>& env = {});

class GitRepos {
 public:
  // Repositories live under `root`, which is created when missing.
  explicit GitRepos(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  // The path of the repository `name` ("acme/site.git").
  std::filesystem::path path(const std::string& name) const { return root_ / name; }

  // Creates the bare repository `name` with HEAD on `defaultBranch`; returns its path.
  std::filesystem::path create(const std::string& name, const std::string& defaultBranch = "main");

  // Adds a commit to `branch` (created when missing) whose tree is that of the branch's last
  // commit with `files` (path to content) written over it; returns the commit id.
  std::string commit(const std::string& name, const std::string& branch,
                     const std::map<std::string, std::string>& files, const std::string& message = "change");

  // Points `branch` at `commitSha`, creating it when missing.
  void setBranch(const std::string& name, const std::string& branch, const std::string& commitSha);

  // Runs git in the repository `name`; returns its standard output.
  std::string git(const std::string& name, const std::vector<std::string>& arguments) const;

 private:
  std::filesystem::path root_;
  int scratchCount_ = 0;
};

}  // namespace cairnfield::testing
