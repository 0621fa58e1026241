#pragma once
// The numeric fields of a process's /proc/<pid>/status, such as its resident memory and peak.

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace cairnfield::testing {

// Field name → value as written (sizes in kB, such as VmRSS and VmHWM); empty when the process
// is gone.
inline std::map<std::string, double> procStatus(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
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

}  // namespace cairnfield::testing
