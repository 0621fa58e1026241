/*
 * Maps an operating system's name to the names, scripts, shell quoting and process commands that
 * suit it. Apart from currentPlatform, which asks the kernel through uname and normalizes the
 * answer with osName and archName, the functions depend on their arguments alone and keep no
 * state. Commands are returned as program and argument lists for the caller to run; nothing is
 * started here.
 */
#include "agent/platform/platform.hpp"

#include "agent/base/shell_quote.hpp"
#include "agent/base/text.hpp"

#include <sys/utsname.h>

#include <stdexcept>

namespace cairnfield::host {

std::string osName(std::string_view sysname) {
  const std::string lowered = toLowerAscii(sysname);
  // Prefixes are compared because these kernel names carry suffixes: "MINGW64_NT-10.0" is lowered
  // and then matches "mingw".
  if (lowered.starts_with("windows") || lowered.starts_with("mingw") || lowered.starts_with("msys") ||
      lowered.starts_with("cygwin")) {
    return std::string(kWindows);
  }
  if (lowered == "sunos") return "sunos";
  return lowered;
}

std::string archName(std::string_view machine) {
  struct Rule {
    std::string_view machine;
    std::string_view name;
  };
  // Several machine names share one result, and ppc64le and ppc64 both give "ppc64", so the byte
  // order is lost there, while mips and mipsel stay apart. Matching is exact and case-sensitive.
  static constexpr Rule kRules[] = {
      {"x86_64", "x64"},  {"amd64", "x64"},       {"aarch64", "arm64"},       {"arm64", "arm64"}, {"i386", "ia32"},
      {"i486", "ia32"},   {"i586", "ia32"},       {"i686", "ia32"},           {"x86", "ia32"},    {"armv6l", "arm"},
      {"armv7l", "arm"},  {"armv8l", "arm"},      {"ppc64le", "ppc64"},       {"ppc64", "ppc64"}, {"ppc", "ppc"},
      {"s390x", "s390x"}, {"riscv64", "riscv64"}, {"loongarch64", "loong64"}, {"mips", "mips"},   {"mipsel", "mipsel"},
  };
  for (const Rule& rule : kRules) {
    if (machine == rule.machine) return std::string(rule.name);
  }
  return std::string(machine);
}

Platform currentPlatform() {
  utsname names{};
  // A failed uname is not reported to the caller; linux on x64 is assumed instead.
  if (uname(&names) != 0) return Platform{std::string(kLinux), "x64"};
  return Platform{osName(names.sysname), archName(names.machine)};
}

// Compares exactly, so it needs a name already normalized by osName: "Linux" with a capital gives
// otherOs.
System systemOf(std::string_view os) {
  if (os == kLinux) return System::linuxOs;
  if (os == kDarwin) return System::darwinOs;
  if (os == kWindows) return System::windowsOs;
  return System::otherOs;
}

std::string releaseSystemWord(std::string_view os, std::string_view darwinWord) {
  switch (systemOf(os)) {
    case System::linuxOs:
      return "linux";
    case System::darwinOs:
      return std::string(darwinWord);
    case System::windowsOs:
      return "windows";
    case System::otherOs:
      break;
  }
  return "";
}

std::string executableName(std::string_view os, std::string_view base) {
  std::string name(base);
  if (os == kWindows) name += ".exe";
  return name;
}

std::string scriptFileName(std::string_view os, std::string_view base) {
  return std::string(base) + (os == kWindows ? ".cmd" : ".sh");
}

std::string printVariableScript(std::string_view os, std::string_view name) {
  if (os == kWindows) return "@echo off\r\necho %" + std::string(name) + "%\r\n";
  // The double quotes keep the shell from splitting the value or expanding wildcards in it, so "a
  // b" keeps both blanks. The name itself is inserted as given.
  return "#!/bin/sh\necho \"$" + std::string(name) + "\"\n";
}

namespace {

// Tests ASCII ranges directly, independent of the locale; bytes of non-ASCII characters are not
// plain and lead to quoting, as does a backslash.
bool isPlainCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

// "cd '<dir>" without the closing quote, which cdPrefix adds.
std::string posixQuotedOpen(std::string_view dir) {
  std::string text = "cd " + posixQuoted(dir);
  // Relies on posixQuoted ending in a quote even for a plain word. For /srv/it's the result is cd
  // '/srv/it'\''s, open at the end.
  text.pop_back();
  return text;
}

}  // namespace

std::string quoteForShell(std::string_view word, std::string_view os) {
  // The Windows command interpreter expands %NAME% even between double quotes and has no way to
  // write a double quote inside them: such a word cannot be passed as one literal word.
  if (os == kWindows && word.find_first_of("\"%\r\n") != std::string_view::npos) {
    throw std::invalid_argument("the word " + std::string(word) +
                                " cannot be written as one word for the Windows command interpreter");
  }
  // An empty word needs quotes, or it would vanish from the command line. Since "%" counts as
  // plain, the Windows refusal has to come first; otherwise %PATH% would pass through unquoted and
  // be expanded.
  bool plain = !word.empty();
  for (char c : word) plain = plain && isPlainCharacter(c);
  if (plain) return std::string(word);
  if (os == kWindows) return "\"" + std::string(word) + "\"";
  return posixQuoted(word);
}

std::string cdPrefixMatch(std::string_view dir, std::string_view os) {
  // /d lets cd change the drive as well as the directory.
  if (os == kWindows) return "cd /d \"" + std::string(dir);
  return posixQuotedOpen(dir);
}

std::string cdPrefix(std::string_view dir, std::string_view os) {
  // Built on cdPrefixMatch, so the text searched for is always an exact beginning of the prefix
  // that is written.
  return cdPrefixMatch(dir, os) + (os == kWindows ? "\" && " : "' && ");
}

ProgramCall shellCall(std::string_view commandLine, std::string_view os,
                      const std::map<std::string, std::string>& environment) {
  if (os != kWindows) return {"/bin/sh", {"-c", std::string(commandLine)}};
  std::string interpreter = "cmd.exe";
  for (const auto& [name, value] : environment) {
    // The first matching name in the map's order wins, so "COMSPEC" is taken before "ComSpec" if
    // both are present.
    if (equalsIgnoreCase(name, "comspec")) {
      interpreter = value;
      break;
    }
  }
  // With /s the interpreter strips just the outermost pair of quotes, so quotes within the command
  // line survive: "my tool.exe" "x y" is wrapped once more and comes out unchanged. /d skips
  // AutoRun commands.
  return {interpreter, {"/d", "/s", "/c", "\"" + std::string(commandLine) + "\""}};
}

std::optional<ProcessListCall> processListCall(std::string_view os) {
  if (os == kDarwin) {
    // The empty headings after "=" suppress the header line, so each output line is a process; ww
    // lifts the width limit that would cut long commands.
    return ProcessListCall{{"ps", {"-axwwE", "-o", "pid=,ppid=,command="}}, ProcessListLayout::columns};
  }
  if (os == kWindows) {
    return ProcessListCall{
        {"powershell",
         {"-NoProfile", "-NonInteractive", "-Command",
          "Get-CimInstance Win32_Process | ForEach-Object { \"{0}`t{1}`t{2}\" -f $_.ProcessId, $_.ParentProcessId, "
          "$_.CommandLine }"}},
        ProcessListLayout::tabs};
  }
  return std::nullopt;
}

std::vector<ProgramCall> parentTableCalls(std::string_view os) {
  if (os == kWindows) {
    return {
        {"wmic", {"PROCESS", "get", "ParentProcessId,ProcessId"}},
        {"powershell",
         {"-NoProfile", "-NonInteractive", "-Command",
          "Get-CimInstance -ClassName Win32_Process | ForEach-Object { \"{0} {1}\" -f $_.ParentProcessId, "
          "$_.ProcessId }"}},
    };
  }
  // The parent id comes first here, the reverse of processListCall, and without "=" ps prints a
  // heading line that a reader has to skip.
  return {{"ps", {"-A", "-o", "ppid,pid"}}};
}

std::optional<ProgramCall> treeKillCall(std::string_view os, int pid, bool force) {
  if (os != kWindows) return std::nullopt;
  ProgramCall call{"taskkill", {}};
  if (force) call.arguments.push_back("/f");
  // A forced call for pid 42 becomes taskkill /f /t /pid 42; /t extends it to the child processes.
  call.arguments.insert(call.arguments.end(), {"/t", "/pid", std::to_string(pid)});
  return call;
}

}  // namespace cairnfield::host
