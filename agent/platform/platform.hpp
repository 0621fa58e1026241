#pragma once
// The names under which the agent knows operating systems and processors, and every choice that
// differs between operating systems. They travel to the service and select the downloads of the
// tools the agent installs. Each choice takes the system's name as a value, so that the branches
// of the systems the agent is not built for are tested here too.

#include "agent/platform/program_call.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cairnfield::host {

inline constexpr std::string_view kLinux = "linux";
inline constexpr std::string_view kDarwin = "darwin";
inline constexpr std::string_view kWindows = "win32";

// An operating system and a processor, such as "linux" and "x64".
struct Platform {
  std::string os;
  std::string arch;

  bool operator==(const Platform&) const = default;
};

// The operating system's name for a kernel name as uname(2) reports it: "Linux" gives "linux",
// "Darwin" gives "darwin", "Windows_NT" and the like give "win32", others their lower-case form.
std::string osName(std::string_view sysname);

// The processor's name for a machine name as uname(2) reports it: "x86_64" gives "x64",
// "aarch64" gives "arm64", "i686" gives "ia32"; names without a rule are kept as they are.
std::string archName(std::string_view machine);

// The platform this agent runs on.
Platform currentPlatform();

// ---- Choices that differ between operating systems ---------------------------------------

// The systems the agent tells apart where a tool's own naming or installation differs by system.
enum class System { linuxOs, darwinOs, windowsOs, otherOs };

// The system that the operating system `os` is: "linux", "darwin" and "win32" their own, any
// other name `otherOs`.
System systemOf(std::string_view os);

// The word for the operating system `os` in the names of a tool's release files: "linux" and
// "windows", and on macOS `darwinWord`, where tools differ ("mac", "macos"); empty for any other.
std::string releaseSystemWord(std::string_view os, std::string_view darwinWord);

// The line end of files written for other programs on the operating system `os`: CR LF on
// Windows, LF elsewhere.
constexpr std::string_view lineEndFor(std::string_view os) { return os == kWindows ? "\r\n" : "\n"; }

// The separator between the parts of a path: a backslash on Windows, a slash elsewhere.
constexpr char pathSeparator(std::string_view os) { return os == kWindows ? '\\' : '/'; }

// The file name of the executable program `base`: "<base>.exe" on Windows, `base` elsewhere.
std::string executableName(std::string_view os, std::string_view base);

// The file-name extension of the tools' release archives: ".zip" on Windows, ".tar.gz" elsewhere.
constexpr std::string_view archiveExtension(std::string_view os) { return os == kWindows ? ".zip" : ".tar.gz"; }

// The file name of the system shell's script `base`: "<base>.cmd" on Windows, "<base>.sh" elsewhere.
std::string scriptFileName(std::string_view os, std::string_view base);

// A script for the system shell that prints the value of the environment variable `name` and a
// line end: "@echo off" and "echo %<name>%" in CR LF lines on Windows, "#!/bin/sh" and
// "echo \"$<name>\"" in LF lines elsewhere.
std::string printVariableScript(std::string_view os, std::string_view name);

// Whether files carry permission bits (mode 0700 and the like): everywhere but Windows.
constexpr bool filesHavePermissionBits(std::string_view os) { return os != kWindows; }

// Whether environment variable names match without regard to letter case: on Windows only.
constexpr bool environmentNamesIgnoreCase(std::string_view os) { return os == kWindows; }

// Whether the console shows ANSI colours without a terminal that asks for them: on Windows, whose
// console renders them unless TERM is "dumb"; elsewhere colours need a terminal with a TERM.
constexpr bool consoleColorsWithoutTerminal(std::string_view os) { return os == kWindows; }

// Whether the console shows Unicode symbols only in a terminal known to draw them: on Windows,
// whose classic console does not; elsewhere every terminal but the Linux virtual console does.
constexpr bool consoleUnicodeNeedsKnownTerminal(std::string_view os) { return os == kWindows; }

// Whether /proc lists the processes, with their environments and parents: on Linux only; other
// systems list them through a command.
constexpr bool hasProcDirectory(std::string_view os) { return os == kLinux; }

// Whether processes are asked to end and forced by signals (kill(2)): everywhere but Windows,
// where a command ends them (treeKillCall).
constexpr bool stopsProcessesBySignal(std::string_view os) { return os != kWindows; }

// `word` written so that the system shell of `os` reads it as exactly one word with that text.
// Words of letters, digits and `_ @ % + = : , . / -` stay as they are. Elsewhere than Windows any
// other word is put in single quotes (a quote inside written as '\''); on Windows it is put in
// double quotes, and a word holding a double quote, "%" or a line break is refused
// (std::invalid_argument), since that interpreter cannot take it literally.
std::string quoteForShell(std::string_view word, std::string_view os);

// The prefix that changes into `dir` before a script, for the operating system `os`:
// "cd '<dir>' && " with every apostrophe written '\'' on Linux and macOS,
// "cd /d \"<dir>\" && " on Windows.
std::string cdPrefix(std::string_view dir, std::string_view os);

// The prefix as it is searched for in command lines: its text up to the end of the directory,
// without the closing quote ("cd '<dir>" or "cd /d \"<dir>").
std::string cdPrefixMatch(std::string_view dir, std::string_view os);

// The system shell running `commandLine`: /bin/sh -c on Linux and macOS; on Windows the
// interpreter that `environment` names in comspec (any letter case), else cmd.exe, with
// /d /s /c and the command line in double quotes, to be passed verbatim.
ProgramCall shellCall(std::string_view commandLine, std::string_view os,
                      const std::map<std::string, std::string>& environment);

// How the lines of a process list with command texts are laid out.
enum class ProcessListLayout {
  // "<pid> <ppid> <command text>" in blank-separated columns (`ps`, macOS).
  columns,
  // "<pid>\t<ppid>\t<command line>" (PowerShell, Windows).
  tabs,
};

// The command that lists processes with their command texts, and the layout of its lines.
struct ProcessListCall {
  ProgramCall call;
  ProcessListLayout layout = ProcessListLayout::columns;

  friend bool operator==(const ProcessListCall&, const ProcessListCall&) = default;
};

// The process list with command texts on macOS (`ps -axwwE`, environments included) and Windows
// (PowerShell's Win32_Process); nothing on Linux (which reads /proc) and on other systems (which
// have no scan).
std::optional<ProcessListCall> processListCall(std::string_view os);

// The commands that print the table of parent and process ids on `os`, to be tried in order
// until one succeeds: `ps -A -o ppid,pid` on Linux and macOS; wmic, then PowerShell on Windows.
std::vector<ProgramCall> parentTableCalls(std::string_view os);

// The command that asks the process tree of `pid` to end on Windows (`taskkill /t /pid`, with
// /f when forced); nothing on systems that send signals instead.
std::optional<ProgramCall> treeKillCall(std::string_view os, int pid, bool force);

}  // namespace cairnfield::host
