#pragma once
// Finds the processes that carry a project tag: on Linux the tag variable in their environment,
// on macOS the variable or a working-directory prefix under the projects directory in their
// command text, on Windows the prefix in their command line.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cairnfield::processes {

// The variable that names an application's project; every descendant inherits it.
inline constexpr std::string_view kProjectTag = "CAIRNFIELD_PROJECT_ID";

// One tagged process of a scan.
struct TaggedProcess {
  int pid = 0;
  int ppid = 0;
  // The project ids found on the process, never empty; an id may occur twice.
  std::vector<std::string> projectIds;

  friend bool operator==(const TaggedProcess&, const TaggedProcess&) = default;
};

// The parent pid from the text of /proc/<pid>/stat: the second field after the last ")".
std::optional<int> parentPidFromStat(std::string_view statText);

// The value of the first `name` entry of a NUL-separated environment block; nothing when there
// is none or its value is empty.
std::optional<std::string> tagFromEnviron(std::string_view environBlock, std::string_view name);

// tagFromEnviron of kProjectTag.
std::optional<std::string> projectTagFromEnviron(std::string_view environBlock);

// The project ids that working-directory prefixes of release directories under `projectsDir`
// give in a command line: for each occurrence of the matching prefix of `projectsDir` and the
// separator (host::cdPrefixMatch, host::pathSeparator), the text after it up to a quote,
// backslash, slash or white space.
std::vector<std::string> idsFromCdPrefixes(std::string_view commandLine, std::string_view projectsDir,
                                           std::string_view os);

// The tagged rows of `ps -axwwE -o pid=,ppid=,command=` output (macOS, the columns layout of
// host::processListCall): ids from the tag variables in the command text, then from
// working-directory prefixes.
std::vector<TaggedProcess> parseDarwinProcessList(std::string_view output, std::string_view projectsDir);

// The tagged rows of the PowerShell process list (Windows, the tabs layout of
// host::processListCall): "<pid>\t<ppid>\t<command line>" per line, ids from working-directory
// prefixes only.
std::vector<TaggedProcess> parseWindowsProcessList(std::string_view output, std::string_view projectsDir);

// The tagged processes under `procRoot` (Linux): every numeric entry whose environ holds the
// tag and whose stat can be read.
std::vector<TaggedProcess> scanProcDirectory(const std::filesystem::path& procRoot = "/proc");

// One scan of the system's tagged processes on `os`: /proc where the system has it, else the
// process list of host::processListCall read in its layout. A failed process listing gives an
// empty scan, and so does an operating system other than Linux, macOS and Windows.
boost::asio::awaitable<std::vector<TaggedProcess>> scanTaggedProcesses(std::filesystem::path projectsDir,
                                                                       std::string os);

}  // namespace cairnfield::processes
