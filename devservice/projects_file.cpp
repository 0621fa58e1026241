/*
 * Turns the JSON projects file into checked project records and keeps the last list that passed.
 * `readProjectsFile` does one full read and throws at the first broken rule, so a caller gets
 * either the whole list or none of it. ProjectsFile wraps it: each lookup goes through `current`,
 * which calls `reload`, and that compares a stamp of existence, modification time and size before
 * it reads anything. References and pointers handed out lead into the stored list and hold only
 * until a later lookup rereads the file.
 */
#include "devservice/projects_file.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "agent/base/describe_error.hpp"
#include "agent/base/files.hpp"
#include "agent/base/json.hpp"
#include "agent/base/text.hpp"
#include "agent/records/instant.hpp"

namespace cairnfield::devservice {

namespace {

// The code host connection that every project of the file is reached through.
constexpr std::string_view kLocalConnectionId = "6f0c1c3e-5d2a-4e7b-9a41-0c9d5b7e2f10";

// Since '/' is not accepted, a name stays a single segment of the Git address. The leading dot is
// refused, so "..", for one, is no name, while "a..b" passes. The length limit of 100 is
// inclusive.
bool isProjectName(std::string_view name) {
  return !name.empty() && name.size() <= 100 && name.front() != '.' &&
         std::all_of(name.begin(), name.end(),
                     [](char c) { return isAsciiAlpha(c) || isAsciiDigit(c) || c == '.' || c == '-' || c == '_'; });
}

// Looks at the layout only, without running Git: a bare repository has HEAD at its top, one with a
// working tree has a .git directory.
bool isGitRepository(const std::filesystem::path& path) {
  return files::fileExists(path / "HEAD") || files::dirExists(path / ".git");
}

// `where` names the entry in the error text. Missing, non-text and empty members are refused
// alike.
std::string requiredText(const Json& entry, const char* name, const std::string& where) {
  const auto member = entry.find(name);
  if (member == entry.end() || !member->is_string() || member->get<std::string>().empty()) {
    throw std::runtime_error(where + ": `" + name + "` must be non-empty text");
  }
  return member->get<std::string>();
}

}  // namespace

std::vector<DevProject> readProjectsFile(const std::filesystem::path& file) {
  const Json document = parseJson(files::readText(file));
  if (document.is_discarded()) throw std::runtime_error(file.string() + " is not JSON");
  if (!document.is_object() || !document.contains("projects") || !document.at("projects").is_array()) {
    throw std::runtime_error(file.string() + " must hold an object with a `projects` list");
  }
  // The records carry the file's modification time as both creation and update time, so rereading
  // an unchanged file gives the same records. The conversion is needed because file times have a
  // clock of their own.
  const auto stamp = std::chrono::file_clock::to_sys(std::filesystem::last_write_time(file));
  const std::string changed = records::formatInstant(std::chrono::time_point_cast<std::chrono::milliseconds>(stamp));
  // Resolved before the directory is taken, since a bare file name has an empty parent path.
  const auto base = files::resolvePath(file).parent_path();

  std::vector<DevProject> projects;
  std::set<std::string> names;
  std::set<std::string> ids;
  const Json& list = document.at("projects");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& entry = list[i];
    std::string where = "projects[" + std::to_string(i) + "]";
    if (!entry.is_object()) throw std::runtime_error(where + " is not an object");
    const std::string name = requiredText(entry, "name", where);
    where += " (" + name + ")";
    if (!isProjectName(name)) {
      throw std::runtime_error(where + ": a name may hold letters, digits, '.', '-' and '_' and not begin with '.'");
    }
    const std::string id = requiredText(entry, "id", where);
    std::filesystem::path repository = requiredText(entry, "repository", where);
    if (repository.is_relative()) repository = base / repository;
    repository = files::resolvePath(repository);
    if (!isGitRepository(repository)) {
      throw std::runtime_error(where + ": " + repository.string() + " is not a Git repository");
    }
    // Builds the full record from the few declared members and fixed local values. A missing
    // config is passed on as null, which leaves the verdict to `validate`.
    Json record = {{"connectionId", kLocalConnectionId},
                   {"createdOn", changed},
                   {"externalRepoId", id},
                   {"id", id},
                   {"name", name},
                   {"orgId", kLocalOwner},
                   {"owner", kLocalOwner},
                   {"provider", "github"},
                   {"repoName", name},
                   {"updatedOn", changed},
                   {"config", entry.contains("config") ? entry.at("config") : Json(nullptr)}};
    DevProject project;
    try {
      project.project = records::Project::validate(record);
    } catch (const std::exception& error) {
      throw std::runtime_error(where + ": " + describeError(error));
    }
    if (!names.insert(name).second) throw std::runtime_error(where + ": the name appears more than once");
    // Compared in lower case because `byId` ignores case: of two ids that differ only in case, the
    // second could never be found.
    if (!ids.insert(toLowerAscii(id)).second) throw std::runtime_error(where + ": the id appears more than once");
    project.repository = std::move(repository);
    projects.push_back(std::move(project));
  }
  return projects;
}

// `stamp_` is still empty here, so this first `reload` cannot take its early return.
ProjectsFile::ProjectsFile(std::filesystem::path file, log::Logger logger)
    : file_(std::move(file)), logger_(std::move(logger)) {
  reload();
}

// A default Stamp means that there is no regular file or that it could not be examined. Error
// codes are used so that a file vanishing between the calls does not throw.
ProjectsFile::Stamp ProjectsFile::stampNow() const {
  std::error_code error;
  const auto status = std::filesystem::status(file_, error);
  if (error || !std::filesystem::is_regular_file(status)) return {};
  Stamp stamp{true, std::filesystem::last_write_time(file_, error), std::filesystem::file_size(file_, error)};
  return error ? Stamp{} : stamp;
}

void ProjectsFile::reload() {
  const Stamp stamp = stampNow();
  if (stamp_ && *stamp_ == stamp) return;
  // Stored before the read, so a rejected or missing file is logged once and not at every lookup.
  // A write that lands after the stamp was taken gives a different stamp next time, and the file
  // is read again.
  stamp_ = stamp;
  if (!stamp.exists) {
    logger_.warn("no projects file at " + file_.string() + "; keeping the last good list");
    return;
  }
  try {
    // The assignment happens only after the whole file has passed, so an exception leaves the
    // previous list untouched.
    projects_ = readProjectsFile(file_);
    logger_.info("projects file read: " + std::to_string(projects_.size()) + " project(s) from " + file_.string());
  } catch (const std::exception& error) {
    logger_.error("projects file rejected, keeping the last good list: " + describeError(error));
  }
}

const std::vector<DevProject>& ProjectsFile::current() {
  reload();
  return projects_;
}

// The pointer leads into `projects_`; any later lookup may reread the file and replace the list,
// so copy what has to outlive it.
const DevProject* ProjectsFile::byId(std::string_view id) {
  for (const auto& project : current()) {
    if (equalsIgnoreCase(project.project.id, id)) return &project;
  }
  return nullptr;
}

const DevProject* ProjectsFile::byRepositoryName(std::string_view name) {
  for (const auto& project : current()) {
    if (project.project.repoName == name) return &project;
  }
  return nullptr;
}

}  // namespace cairnfield::devservice
