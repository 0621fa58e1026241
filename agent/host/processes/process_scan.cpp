/*
 * Finds the processes that belong to projects, as rows of pid, parent pid and project ids.
 * scanTaggedProcesses picks the source by operating system: where there is a /proc directory it
 * walks that and takes the tag from each process's environment, elsewhere it runs the platform's
 * process list command and hands the text to one of two parsers. These go by the command text,
 * where a project shows as a path under the projects directory or, in the column layout, also as a
 * tag. Entries that cannot be read or parsed are left out and the scan goes on.
 */
#include "agent/host/processes/process_scan.hpp"

#include "agent/base/pass_through.hpp"
#include "agent/base/text.hpp"
#include "agent/exec/command_runner.hpp"
#include "agent/host/processes/proc_file.hpp"
#include "agent/platform/platform.hpp"

#include <dirent.h>

#include <exception>
#include <memory>

namespace cairnfield::processes {

namespace {

std::optional<int> parsePid(std::string_view text) { return parseNumber<int>(text); }

// Reads a run of digits at `position`, moving past it.
std::optional<int> takeDigits(std::string_view line, std::size_t& position) {
  const std::size_t start = position;
  while (position < line.size() && line[position] >= '0' && line[position] <= '9') ++position;
  return position == start ? std::nullopt : parsePid(line.substr(start, position - start));
}

std::size_t skipBlanks(std::string_view line, std::size_t position) {
  while (position < line.size() && isWhiteSpace(line[position])) ++position;
  return position;
}

// The value of every "<kProjectTag>=<non-blank run>" that stands at the start or after white space.
std::vector<std::string> tagValuesIn(std::string_view commandText) {
  std::vector<std::string> values;
  const std::string needle = std::string(kProjectTag).append("=");
  for (std::size_t at = commandText.find(needle); at != std::string_view::npos; at = commandText.find(needle, at + 1)) {
    // The tag's name may be the tail of a longer name; such a match is passed over and the search
    // resumes one character on.
    if (at > 0 && !isWhiteSpace(commandText[at - 1])) continue;
    std::size_t end = at + needle.size();
    while (end < commandText.size() && !isWhiteSpace(commandText[end])) ++end;
    if (end > at + needle.size()) values.emplace_back(commandText.substr(at + needle.size(), end - at - needle.size()));
  }
  return values;
}

}  // namespace

std::optional<int> parentPidFromStat(std::string_view statText) {
  // The command name stands in parentheses and may itself hold blanks and ')', so fields are
  // counted from the last ')'. For "7 (a) b) S 3 9" the rest is "S 3 9", its first blank is at 1,
  // the next at 3, and the parent pid is 3.
  const std::size_t close = statText.rfind(')');
  // substr throws when its start lies beyond the end, so the two characters ") " must be there
  // first.
  if (close == std::string_view::npos || close + 2 > statText.size()) return std::nullopt;
  const std::string_view rest = statText.substr(close + 2);
  // "<state> <ppid> ..."
  const std::size_t firstBlank = rest.find(' ');
  if (firstBlank == std::string_view::npos) return std::nullopt;
  const std::size_t end = rest.find(' ', firstBlank + 1);
  return parsePid(
      rest.substr(firstBlank + 1, end == std::string_view::npos ? std::string_view::npos : end - firstBlank - 1));
}

std::optional<std::string> projectTagFromEnviron(std::string_view environBlock) {
  return tagFromEnviron(environBlock, kProjectTag);
}

std::optional<std::string> tagFromEnviron(std::string_view environBlock, std::string_view name) {
  const std::string prefix = std::string(name).append("=");
  std::size_t start = 0;
  while (start < environBlock.size()) {
    std::size_t end = environBlock.find('\0', start);
    // The last entry may lack its closing NUL and then runs to the end of the block.
    if (end == std::string_view::npos) end = environBlock.size();
    const std::string_view entry = environBlock.substr(start, end - start);
    if (entry.starts_with(prefix)) {
      // The first entry of this name decides: an empty value counts as no tag, and later entries
      // are not looked at.
      if (entry.size() == prefix.size()) return std::nullopt;
      return std::string(entry.substr(prefix.size()));
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::vector<std::string> idsFromCdPrefixes(std::string_view commandLine, std::string_view projectsDir,
                                           std::string_view os) {
  const std::string needle = host::cdPrefixMatch(std::string(projectsDir) + host::pathSeparator(os), os);
  std::vector<std::string> ids;
  for (std::size_t at = commandLine.find(needle); at != std::string_view::npos; at = commandLine.find(needle, at + 1)) {
    std::size_t end = at + needle.size();
    while (end < commandLine.size()) {
      const char c = commandLine[end];
      // If "shop/web" follows the needle, the id is "shop". A quote or white space also ends it,
      // as the path may be quoted or be the last word of its command.
      if (c == '"' || c == '\'' || c == '\\' || c == '/' || isWhiteSpace(c)) break;
      ++end;
    }
    if (end > at + needle.size()) ids.emplace_back(commandLine.substr(at + needle.size(), end - at - needle.size()));
  }
  return ids;
}

std::vector<TaggedProcess> parseDarwinProcessList(std::string_view output, std::string_view projectsDir) {
  std::vector<TaggedProcess> rows;
  for (const std::string_view line : splitLines(output)) {
    // ^\s*(\d+)\s+(\d+)\s+(.+)$
    std::size_t position = skipBlanks(line, 0);
    // For "  41 7 sh" the pid is read from position 2 and leaves position at 4, the parent pid is
    // read from 5 and leaves it at 6, and the command starts at 7. A number that runs straight
    // into other text, as in "41x", drops the line.
    const auto pid = takeDigits(line, position);
    if (!pid || position >= line.size() || !isWhiteSpace(line[position])) continue;
    position = skipBlanks(line, position);
    const auto ppid = takeDigits(line, position);
    if (!ppid || position >= line.size() || !isWhiteSpace(line[position])) continue;
    position = skipBlanks(line, position);
    if (position >= line.size()) continue;
    const std::string_view command = line.substr(position);

    TaggedProcess row{*pid, *ppid, tagValuesIn(command)};
    // An id found both as a tag and as a path is listed twice, since nothing here removes
    // duplicates.
    for (auto& id : idsFromCdPrefixes(command, projectsDir, host::kDarwin)) row.projectIds.push_back(std::move(id));
    if (!row.projectIds.empty()) rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<TaggedProcess> parseWindowsProcessList(std::string_view output, std::string_view projectsDir) {
  std::vector<TaggedProcess> rows;
  for (const std::string_view line : splitLines(output)) {
    const std::size_t firstTab = line.find('\t');
    if (firstTab == std::string_view::npos) continue;
    const std::size_t secondTab = line.find('\t', firstTab + 1);
    if (secondTab == std::string_view::npos) continue;
    const std::string_view pidText = line.substr(0, firstTab);
    const std::string_view ppidText = line.substr(firstTab + 1, secondTab - firstTab - 1);
    // Only the first two tabs split the line, so the command may hold tabs of its own.
    const std::string_view command = line.substr(secondTab + 1);
    if (pidText.empty() || ppidText.empty() || command.empty()) continue;
    const auto pid = parsePid(pidText);
    const auto ppid = parsePid(ppidText);
    if (!pid || !ppid) continue;
    // Unlike the column layout, this one takes ids from paths alone and does not look for tags in
    // the command.
    TaggedProcess row{*pid, *ppid, idsFromCdPrefixes(command, projectsDir, host::kWindows)};
    if (!row.projectIds.empty()) rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<TaggedProcess> scanProcDirectory(const std::filesystem::path& procRoot) {
  std::vector<TaggedProcess> rows;
  // The deleter closes the directory on every way out, also when an exception is thrown.
  const std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(procRoot.c_str()), ::closedir);
  if (!directory) return rows;
  const std::string root = procRoot.string() + "/";
  while (const dirent* entry = ::readdir(directory.get())) {
    // Names that are not numbers, such as "self", are no process entries.
    const auto pid = parsePid(entry->d_name);
    if (!pid || *pid <= 0) continue;
    const std::string base = root + entry->d_name;
    const auto environ = readProcFile(base + "/environ");
    // A process can end between the listing and this read, or belong to another user; it is
    // skipped and the others are still reported.
    if (!environ) continue;
    // The tag is checked before stat is read, which spares the second file for every untagged
    // process.
    auto tag = projectTagFromEnviron(*environ);
    if (!tag) continue;
    const auto stat = readProcFile(base + "/stat");
    if (!stat) continue;
    const auto ppid = parentPidFromStat(*stat);
    if (!ppid) continue;
    rows.push_back({*pid, *ppid, {std::move(*tag)}});
  }
  return rows;
}

// The parameters are taken by value because the coroutine may suspend while the list command runs,
// and its frame must then own them.
boost::asio::awaitable<std::vector<TaggedProcess>> scanTaggedProcesses(std::filesystem::path projectsDir,
                                                                       std::string os) {
  if (host::hasProcDirectory(os)) co_return scanProcDirectory();
  const auto list = host::processListCall(os);
  if (!list) co_return std::vector<TaggedProcess>{};
  std::string output;
  try {
    output = (co_await exec::run(list->call.program, list->call.arguments, exec::RunOptions())).stdout;
  } catch (const std::exception&) {
    // A list command that fails gives the same empty result as a system without one; exceptions
    // that mustPropagate picks out go on to the caller instead.
    if (mustPropagate(std::current_exception())) throw;
    co_return std::vector<TaggedProcess>{};
  }
  if (list->layout == host::ProcessListLayout::columns) co_return parseDarwinProcessList(output, projectsDir.string());
  co_return parseWindowsProcessList(output, projectsDir.string());
}

}  // namespace cairnfield::processes
