/*
 * Pins what the platform functions return for each system, as exact texts and call values. Nearly
 * every function takes the system name as an argument, so the Windows and macOS answers are
 * checked on a Linux machine too; currentPlatform is the exception and ties the suite to Linux.
 * The commands are compared as built and not started. Quoting is the shared theme: the directory
 * prefix and the shell call must agree on how a word survives each system's shell.
 */
#include "agent/platform/platform.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace cairnfield::host {
namespace {

// Known names are mapped and the rest keep their own name in lower case: FreeBSD gives "freebsd".
// MINGW64_NT-10.0 shows that a Windows name may carry a version suffix. Processor names follow the
// same idea: x86_64 becomes x64 and ppc64le loses its ending, while s390x and sparc64 pass through
// unchanged.
TEST(Platform, NamesFromUname) {
  const std::pair<std::string, std::string_view> systems[] = {
      {"Linux", kLinux},      {"Darwin", kDarwin},    {"Windows_NT", kWindows}, {"MINGW64_NT-10.0", kWindows},
      {"FreeBSD", "freebsd"}, {"OpenBSD", "openbsd"},
  };
  for (const auto& [sysname, name] : systems) EXPECT_EQ(osName(sysname), name) << sysname;

  const std::pair<std::string, std::string> machines[] = {
      {"x86_64", "x64"}, {"aarch64", "arm64"}, {"arm64", "arm64"}, {"i686", "ia32"},
      {"armv7l", "arm"}, {"ppc64le", "ppc64"}, {"s390x", "s390x"}, {"sparc64", "sparc64"},
  };
  for (const auto& [machine, name] : machines) EXPECT_EQ(archName(machine), name) << machine;
}

// Fails on a machine that is not Linux. The processor is only required to have a name, so the test
// holds on x64 and arm64 alike.
TEST(Platform, ThisMachineIsLinuxOnAKnownProcessor) {
  const Platform platform = currentPlatform();
  EXPECT_EQ(platform.os, kLinux);
  EXPECT_FALSE(platform.arch.empty());
}

// Every choice of one value per system, for the three systems the agent knows and two it does not.
TEST(Platform, ChoicesOfEachSystem) {
  // Rows fill these members by position, and the last six are plain booleans, so a new member must
  // be added at the same place in every row or the later values shift without a compile error.
  struct Case {
    std::string_view os;
    System system;
    std::string_view lineEnd;
    char separator;
    std::string_view executable;
    std::string_view archive;
    std::string_view releaseWord;  // with "mac" for macOS
    std::string_view script;
    std::string_view printVariable;
    bool permissionBits;
    bool namesIgnoreCase;
    bool colorsWithoutTerminal;
    bool unicodeNeedsKnownTerminal;
    bool procDirectory;
    bool bySignal;
  };
  // The script names the variable and leaves the shell to expand it when run, so the value itself
  // is not written into the file. The double quotes keep a value with blanks in one piece.
  constexpr std::string_view kPosixPrint = "#!/bin/sh\necho \"$TOKEN\"\n";
  // The unknown system "freebsd" and the empty name both take the POSIX answers, but get an empty
  // release word because no release is named for them. Among the flags, Linux differs from macOS
  // only in having the process directory.
  const Case cases[] = {
      {kLinux, System::linuxOs, "\n", '/', "caddy", ".tar.gz", "linux", "run.sh", kPosixPrint, true, false, false,
       false, true, true},
      {kDarwin, System::darwinOs, "\n", '/', "caddy", ".tar.gz", "mac", "run.sh", kPosixPrint, true, false, false,
       false, false, true},
      {kWindows, System::windowsOs, "\r\n", '\\', "caddy.exe", ".zip", "windows", "run.cmd",
       "@echo off\r\necho %TOKEN%\r\n", false, true, true, true, false, false},
      {"freebsd", System::otherOs, "\n", '/', "caddy", ".tar.gz", "", "run.sh", kPosixPrint, true, false, false, false,
       false, true},
      {"", System::otherOs, "\n", '/', "caddy", ".tar.gz", "", "run.sh", kPosixPrint, true, false, false, false, false,
       true},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since the checks below are the same lines for each
    // system.
    SCOPED_TRACE(c.os);
    EXPECT_EQ(systemOf(c.os), c.system);
    EXPECT_EQ(lineEndFor(c.os), c.lineEnd);
    EXPECT_EQ(pathSeparator(c.os), c.separator);
    EXPECT_EQ(executableName(c.os, "caddy"), c.executable);
    EXPECT_EQ(archiveExtension(c.os), c.archive);
    // The word for macOS comes from the caller, so "mac" must come back for the Darwin row alone;
    // the other rows ignore it.
    EXPECT_EQ(releaseSystemWord(c.os, "mac"), c.releaseWord);
    EXPECT_EQ(scriptFileName(c.os, "run"), c.script);
    EXPECT_EQ(printVariableScript(c.os, "TOKEN"), c.printVariable);
    EXPECT_EQ(filesHavePermissionBits(c.os), c.permissionBits);
    EXPECT_EQ(environmentNamesIgnoreCase(c.os), c.namesIgnoreCase);
    EXPECT_EQ(consoleColorsWithoutTerminal(c.os), c.colorsWithoutTerminal);
    EXPECT_EQ(consoleUnicodeNeedsKnownTerminal(c.os), c.unicodeNeedsKnownTerminal);
    EXPECT_EQ(hasProcDirectory(c.os), c.procDirectory);
    EXPECT_EQ(stopsProcessesBySignal(c.os), c.bySignal);
  }
}

// A word of harmless characters stays bare, and others are quoted whole. A POSIX single quote
// cannot stand inside single quotes, so it's closes the quotes, adds an escaped quote and opens
// them again: 'it'\''s'. The empty word needs a pair of quotes, or it would vanish from the
// command line.
TEST(Platform, QuotesWordsThatTheShellWouldSplitOrExpand) {
  const struct {
    std::string word;
    std::string posix;
    std::string windows;
  } cases[] = {
      {"/home/a/.config/cairnfield/mise/mise/bin/mise", "/home/a/.config/cairnfield/mise/mise/bin/mise",
       "/home/a/.config/cairnfield/mise/mise/bin/mise"},
      {"node@20", "node@20", "node@20"},
      {"/home/a b/mise", "'/home/a b/mise'", "\"/home/a b/mise\""},
      {"node@$(rm -rf ~);x", "'node@$(rm -rf ~);x'", "\"node@$(rm -rf ~);x\""},
      {"it's", "'it'\\''s'", "\"it's\""},
      {"", "''", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoteForShell(c.word, kLinux), c.posix) << c.word;
    EXPECT_EQ(quoteForShell(c.word, kDarwin), c.posix) << c.word;
    EXPECT_EQ(quoteForShell(c.word, kWindows), c.windows) << c.word;
  }
  // Double quotes do not protect these on Windows: %PATH% is still expanded, an inner quote ends
  // the quoting so that & starts a second command, and a line break ends the command. Such words
  // are refused instead of being altered. POSIX single quotes take all three literally.
  for (const char* word : {"node@%PATH%", "node@1\"&calc", "node@1\r\nx"}) {
    EXPECT_THROW(quoteForShell(word, kWindows), std::invalid_argument) << word;
    EXPECT_NO_THROW(quoteForShell(word, kLinux)) << word;
  }
  // The loop above already requires the throw for this word; this block pins the message, which
  // must quote the offending word.
  try {
    quoteForShell("node@%PATH%", kWindows);
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(),
                 "the word node@%PATH% cannot be written as one word for the Windows command interpreter");
  }
}

// The directory is quoted even when it holds only harmless characters, unlike in quoteForShell.
// The match text is the prefix without its closing quote and what follows, so "cd '/srv/app" also
// begins a change into /srv/app/web. On Windows, /d is needed to change the drive along with the
// directory.
TEST(Platform, PrefixQuotesTheDirectoryForItsShell) {
  struct Case {
    const char* dir;
    std::string_view os;
    const char* prefix;
    const char* match;
  };
  const Case cases[] = {
      {"/srv/app", kLinux, "cd '/srv/app' && ", "cd '/srv/app"},
      {"/srv/it's", kLinux, "cd '/srv/it'\\''s' && ", "cd '/srv/it'\\''s"},
      {"/Users/o'neil/a b", kDarwin, "cd '/Users/o'\\''neil/a b' && ", "cd '/Users/o'\\''neil/a b"},
      {"C:\\srv\\it's", kWindows, "cd /d \"C:\\srv\\it's\" && ", "cd /d \"C:\\srv\\it's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(cdPrefix(c.dir, c.os), c.prefix);
    EXPECT_EQ(cdPrefixMatch(c.dir, c.os), c.match);
  }
  // The prefix ends in "&& " with its blank, so a command can be appended directly and runs only
  // if the directory change succeeded.
  EXPECT_EQ(cdPrefix("/srv/it's", kLinux) + "./run.sh", "cd '/srv/it'\\''s' && ./run.sh");
}

// On Windows the whole command gets an outer pair of quotes. With /s the interpreter strips just
// the first and last quote, so the inner quotes around C:\a survive; /d skips the AutoRun commands
// of the registry. COMSPEC has no effect on Linux.
TEST(Platform, ShellIsShOrTheCommandInterpreterOfComspec) {
  const ProgramCall posix{"/bin/sh", {"-c", "cd '/a' && x"}};
  EXPECT_EQ(shellCall("cd '/a' && x", kLinux, {{"COMSPEC", "ignored"}}), posix);
  EXPECT_EQ(shellCall("cd '/a' && x", kDarwin, {}), posix);

  const std::vector<std::string> windowsArguments{"/d", "/s", "/c", "\"cd /d \"C:\\a\" && x\""};
  // The variable is found although it is spelled ComSpec here, as Windows ignores case in
  // environment names.
  EXPECT_EQ(shellCall("cd /d \"C:\\a\" && x", kWindows, {{"ComSpec", "C:\\Windows\\system32\\cmd.exe"}}),
            (ProgramCall{"C:\\Windows\\system32\\cmd.exe", windowsArguments}));
  // Without the variable the bare name cmd.exe is used, which leaves finding it to the program
  // search.
  EXPECT_EQ(shellCall("cd /d \"C:\\a\" && x", kWindows, {{"Path", "C:\\bin"}}),
            (ProgramCall{"cmd.exe", windowsArguments}));
}

TEST(Platform, ProcessListsAndStopsOfOtherSystems) {
  EXPECT_EQ(processListCall(kDarwin),
            (ProcessListCall{{"ps", {"-axwwE", "-o", "pid=,ppid=,command="}}, ProcessListLayout::columns}));
  // The `t in the format is PowerShell's tab, which is what the tabs layout relies on to split the
  // three values; a command line may itself contain blanks.
  EXPECT_EQ(processListCall(kWindows),
            (ProcessListCall{{"powershell",
                              {"-NoProfile", "-NonInteractive", "-Command",
                               "Get-CimInstance Win32_Process | ForEach-Object { \"{0}`t{1}`t{2}\" -f $_.ProcessId, "
                               "$_.ParentProcessId, $_.CommandLine }"}},
                             ProcessListLayout::tabs}));
  // Null means there is no list command for the system. Linux has its process directory instead,
  // while freebsd has neither.
  EXPECT_EQ(processListCall(kLinux), std::nullopt);
  EXPECT_EQ(processListCall("freebsd"), std::nullopt);

  const std::vector<ProgramCall> ps{{"ps", {"-A", "-o", "ppid,pid"}}};
  EXPECT_EQ(parentTableCalls(kLinux), ps);
  EXPECT_EQ(parentTableCalls(kDarwin), ps);
  const auto windows = parentTableCalls(kWindows);
  // An assertion that ends the test, because the lines below index into the list.
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0], (ProgramCall{"wmic", {"PROCESS", "get", "ParentProcessId,ProcessId"}}));
  EXPECT_EQ(windows[1].program, "powershell");
  // Only the start of the script is pinned, so its formatting part can change without breaking
  // this test.
  EXPECT_THAT(windows[1].arguments[3], ::testing::StartsWith("Get-CimInstance -ClassName Win32_Process"));

  // The flag adds /f, which forces the end; /t extends the call to the child processes in both
  // cases.
  EXPECT_EQ(treeKillCall(kWindows, 42, false), (ProgramCall{"taskkill", {"/t", "/pid", "42"}}));
  EXPECT_EQ(treeKillCall(kWindows, 42, true), (ProgramCall{"taskkill", {"/f", "/t", "/pid", "42"}}));
  // Systems that stop processes by signal get no kill command, in agreement with
  // stopsProcessesBySignal in the table above.
  EXPECT_EQ(treeKillCall(kLinux, 42, true), std::nullopt);
  EXPECT_EQ(treeKillCall(kDarwin, 42, false), std::nullopt);
}

}  // namespace
}  // namespace cairnfield::host
