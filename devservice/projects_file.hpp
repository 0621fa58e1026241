#pragma once
// The projects that the development service assigns to every registered machine, declared in a
// JSON file that may change while the service runs:
//
//   {"projects": [{"id": "<version-4 UUID>", "name": "site", "repository": "/srv/git/site.git",
//                  "config": {<project config as the heartbeat carries it>}}]}
//
// `name` is also the repository's name under the service's Git address ("local/<name>.git");
// `repository` is a local Git repository, bare or not, a relative path counting from the file's
// own directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/log/logger.hpp"
#include "agent/records/project.hpp"

namespace cairnfield::devservice {

// The owner under which every project's repository is addressed.
inline constexpr std::string_view kLocalOwner = "local";

// A project as the service assigns it, and the repository it is built from.
struct DevProject {
  records::Project project;
  std::filesystem::path repository;
};

// Reads and checks the projects file: every project must validate as the heartbeat carries it,
// names and ids may appear once, names use letters, digits, dots, hyphens and underscores (not
// first a dot), and every repository must exist. Throws with the reason otherwise.
std::vector<DevProject> readProjectsFile(const std::filesystem::path& file);

class ProjectsFile {
 public:
  // The projects of `file`, read now; a file that breaks the rules leaves the list empty and is
  // logged on `logger`, as every later change is.
  ProjectsFile(std::filesystem::path file, log::Logger logger);

  // The projects of the last good version of the file, re-read first when the file changed.
  // A changed file that breaks the rules keeps the last good list, and the reason is logged; so
  // does a missing file, since editors and `mv` replace a file by removing it first, and a file
  // that appears again is read again.
  const std::vector<DevProject>& current();
  // The project with `id`, or the one whose repository is "<kLocalOwner>/<name>", in the
  // current list.
  const DevProject* byId(std::string_view id);
  const DevProject* byRepositoryName(std::string_view name);

  const std::filesystem::path& path() const { return file_; }

 private:
  struct Stamp {
    bool exists = false;
    std::filesystem::file_time_type modified{};
    std::uintmax_t size = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  Stamp stampNow() const;
  void reload();

  std::filesystem::path file_;
  log::Logger logger_;
  std::optional<Stamp> stamp_;
  std::vector<DevProject> projects_;
};

}  // namespace cairnfield::devservice
