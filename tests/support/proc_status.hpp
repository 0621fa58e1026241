#pragma once
// What /proc tells of a process: the numeric fields of its status, such as its resident memory and
// peak, and its children.

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "agent/host/processes/process_scan.hpp"
#include "tests/support/test_files.hpp"

namespace cairnfield::testing {

// The "Name: value" lines of a /proc file as name → value (sizes in kB); empty when the process is
// gone.
inline std::map<std::string, double> procFields(const std::string& path) {
  std::ifstream in(path);
  std::map<std::string, double> fields;
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    char* end = nullptr;
    const double value = std::strtod(line.c_str() + colon + 1, &end);
    if (end != line.c_str() + colon + 1) fields[line.substr(0, colon)] = value;
  }
  return fields;
}

// The numeric fields of the process's status, such as VmRSS and VmHWM.
inline std::map<std::string, double> procStatus(pid_t pid) {
  return procFields("/proc/" + std::to_string(pid) + "/status");
}

// The process's memory summed over its mappings (smaps_rollup), such as Rss, Pss, Private_Clean and
// Private_Dirty.
inline std::map<std::string, double> procMemoryRollup(pid_t pid) {
  return procFields("/proc/" + std::to_string(pid) + "/smaps_rollup");
}

// Calls `visit(pid, stat)` with the /proc/<pid>/stat line of every process, until it returns true;
// processes that end meanwhile are skipped.
template <class Visit>
void forEachProcessStat(Visit visit) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = readFile(entry.path() / "stat");
    } catch (const std::exception&) {
      continue;  // it ended meanwhile
    }
    if (visit(static_cast<pid_t>(std::stoi(name)), stat)) return;
  }
}

// The first process whose parent is `parent`; nothing when there is none.
inline std::optional<pid_t> childOf(pid_t parent) {
  std::optional<pid_t> child;
  forEachProcessStat([&](pid_t pid, const std::string& stat) {
    if (processes::parentPidFromStat(stat) == parent) child = pid;
    return child.has_value();
  });
  return child;
}

// How many running (not yet reaped) children of `parent` carry the command name `command`, such
// as "git".
inline int runningChildrenNamed(pid_t parent, const std::string& command) {
  int count = 0;
  forEachProcessStat([&](pid_t, const std::string& stat) {
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) return false;
    const bool named = stat.substr(open + 1, close - open - 1) == command;
    const bool zombie = stat[close + 2] == 'Z';
    count += named && !zombie && processes::parentPidFromStat(stat) == parent;
    return false;
  });
  return count;
}

}  // namespace cairnfield::testing
