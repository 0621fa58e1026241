/*
 * Checks the parsers of the process scan against literal text, then the scan itself against live
 * processes. The parser tests pass process lists and command lines as strings, so the macOS and
 * Windows layouts are covered without those systems. The last test starts a shell tagged with a
 * random project id, polls /proc until the shell and its two children have settled, and compares
 * both ways of scanning with that known tree. It kills the tree at the end and expects the same
 * scan to find nothing, so its steps depend on their order.
 */
#include "agent/host/processes/process_scan.hpp"

#include "agent/host/processes/detached_start.hpp"
#include "agent/host/processes/kill_trees.hpp"
#include "agent/host/processes/proc_file.hpp"
#include "agent/platform/platform.hpp"
#include "tests/support/random_id.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>

namespace cairnfield::processes {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using cairnfield::testing::randomProjectId;

TEST(ProcessScanTest, ParentPidIsTheSecondFieldAfterTheLastParenthesis) {
  // In "42 (a) (b) R 9 c) S 3 42" the command name itself holds ") " and a state-like letter. Only
  // the text after the last ")" gives state S and parent 3; counting from the first one would take
  // "R" for the parent.
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"42 (node) S 17 42 42 0", 17}, {"42 (a) (b) R 9 c) S 3 42", 3},  {"42 (we ird) name) Z 1 42", 1},
      {"42 (sh) S", std::nullopt},    {"42 (sh) S x 42", std::nullopt}, {"no parenthesis", std::nullopt},
      {"42 (sh)", std::nullopt},
  };
  for (const auto& [stat, expected] : cases) {
    SCOPED_TRACE(stat);
    EXPECT_EQ(parentPidFromStat(stat), expected);
  }
}

TEST(ProcessScanTest, TagIsTheFirstEntryOfTheVariable) {
  using namespace std::string_literals;
  // The s suffix keeps the NULs inside the text, where a plain C string would end at the first
  // one. An empty first entry decides the result, so p-2 behind it is not used. Longer names that
  // merely contain the tag do not match, the value runs past "=" and blanks, and the last entry
  // needs no closing NUL.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"PATH=/bin\0CAIRNFIELD_PROJECT_ID=p-1\0HOME=/root\0"s, "p-1"},
      {"CAIRNFIELD_PROJECT_ID=p-1\0CAIRNFIELD_PROJECT_ID=p-2\0"s, "p-1"},
      {"CAIRNFIELD_PROJECT_ID=\0CAIRNFIELD_PROJECT_ID=p-2\0"s, std::nullopt},
      {"CAIRNFIELD_PROJECT_IDS=p-1\0X_CAIRNFIELD_PROJECT_ID=p-2\0"s, std::nullopt},
      {"A=1\0CAIRNFIELD_PROJECT_ID=p=q r"s, "p=q r"},
      {""s, std::nullopt},
  };
  for (const auto& [environ, expected] : cases) EXPECT_EQ(projectTagFromEnviron(environ), expected);
}

TEST(ProcessScanTest, IdsComeFromWorkingDirectoryPrefixesUnderTheProjectsDirectory) {
  // The apostrophe makes the macOS prefix differ from the plain path: inside single quotes a shell
  // needs it written as '\'', and that is the form the command lines below carry.
  const std::string darwinProjects = "/Users/o'neil/.config/cairnfield/projects";
  const std::string windowsProjects = "C:\\Users\\ada\\.config\\cairnfield\\projects";
  struct Case {
    std::string commandLine;
    std::string_view os;
    std::vector<std::string> ids;
  };
  // The cases end an id in different ways: p-1 at a slash or at the closing quote, p-3 at a
  // backslash, p-4 at a blank. A prefix followed directly by the quote leaves an empty id, which
  // is dropped.
  const Case cases[] = {
      {"/bin/sh -c cd '/Users/o'\\''neil/.config/cairnfield/projects/p-1/releases/r' && ./run.sh",
       host::kDarwin,
       {"p-1"}},
      {"sh -c cd '/Users/o'\\''neil/.config/cairnfield/projects/p-1' && cd '/Users/o'\\''neil/.config/cairnfield/"
       "projects/p-2/x' && y",
       host::kDarwin,
       {"p-1", "p-2"}},
      // The directory written without the escaped apostrophe is another directory.
      {"sh -c cd '/Users/o'neil/.config/cairnfield/projects/p-1/releases/r' && x", host::kDarwin, {}},
      {"sh -c cd '/Users/o'\\''neil/.config/cairnfield/projects/' && x", host::kDarwin, {}},
      {"cmd.exe /d /s /c \"cd /d \"C:\\Users\\ada\\.config\\cairnfield\\projects\\p-3\\releases\\r\" && node s.js\"",
       host::kWindows,
       {"p-3"}},
      {"cmd.exe /d /s /c \"cd /d \"C:\\Users\\ada\\.config\\cairnfield\\projects\\p-4 && x", host::kWindows, {"p-4"}},
      {"node server.js", host::kWindows, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commandLine);
    EXPECT_EQ(idsFromCdPrefixes(c.commandLine, c.os == host::kWindows ? windowsProjects : darwinProjects, c.os), c.ids);
  }
}

TEST(ProcessScanTest, ParsesTheProcessListsOfMacosAndWindows) {
  // Row 501 yields p-1 twice, once from the variable and once from the directory prefix, and
  // duplicates are kept. The tag counts only at the start of a word, so XCAIRNFIELD_PROJECT_ID and
  // A=CAIRNFIELD_PROJECT_ID add nothing. Row 504 has no numeric parent, 505 has no command, and
  // the last row has no pid.
  const std::string darwin =
      "    1     0 /sbin/launchd\n"
      "  501     1 /bin/sh -c cd '/p/projects/p-1/releases/r' && ./run.sh CAIRNFIELD_PROJECT_ID=p-1 PATH=/bin\n"
      "  502   501 node server.js TERM=xterm CAIRNFIELD_PROJECT_ID=p-1 XCAIRNFIELD_PROJECT_ID=no\n"
      "  503   501 node CAIRNFIELD_PROJECT_ID=p-2 A=CAIRNFIELD_PROJECT_ID=no\n"
      "  504 x CAIRNFIELD_PROJECT_ID=p-3\n"
      "  505   1\n"
      "garbage CAIRNFIELD_PROJECT_ID=p-4\n";
  EXPECT_THAT(parseDarwinProcessList(darwin, "/p/projects"),
              ElementsAre(TaggedProcess{501, 1, {"p-1", "p-1"}}, TaggedProcess{502, 501, {"p-1"}},
                          TaggedProcess{503, 501, {"p-2"}}));

  // Only the first two tabs separate columns; the one in "node\tserver.js" belongs to the command
  // line. Row 601 is left out although its parent 600 is tagged, because ids are not passed down
  // from parent to child here. Rows lacking a pid or a parent are dropped even with a valid
  // prefix.
  const std::string windows =
      "4\t0\t\r\n"
      "600\t4\tcmd.exe /d /s /c \"cd /d \"C:\\p\\projects\\p-5\\releases\\r\" && node\tserver.js\"\r\n"
      "601\t600\tnode server.js\r\n"
      "\t600\tcmd.exe /d /s /c \"cd /d \"C:\\p\\projects\\p-6\\r\" && x\"\r\n"
      "602\t\tcmd.exe /d /s /c \"cd /d \"C:\\p\\projects\\p-7\\r\" && x\"\r\n"
      "603\t600\t\n";
  EXPECT_THAT(parseWindowsProcessList(windows, "C:\\p\\projects"), ElementsAre(TaggedProcess{600, 4, {"p-5"}}));
}

// A process that has gone by the time it is read gives an empty text, which simply fails the
// comparison with "sleep".
std::string commandLineOf(int pid) { return readProcFile("/proc/" + std::to_string(pid) + "/cmdline").value_or(""); }

TEST(ProcessScanTest, FindsTaggedProcessesAndTheirParentsInProc) {
  testing::TempDir dir;
  // A random id keeps tagged processes of other runs on the same machine out of the counts.
  const std::string projectId = randomProjectId();
  testing::runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    DetachedStart start;
    start.cwd = dir.path();
    start.env = {{std::string(kProjectTag), projectId}};
    start.logFile = dir / "app.log";
    // The final wait keeps the shell alive as the parent of both children; without it the shell
    // would exit and they would get another parent.
    start.script = "sleep 30 & sleep 30 & wait";
    const int shell = spawnDetached(loop.get_executor(), start).pid;
    const auto mine = [&](std::vector<TaggedProcess> rows) {
      // The whole id list must equal the one expected id, so a row with further ids is dropped as
      // well.
      std::erase_if(rows, [&](const TaggedProcess& row) { return row.projectIds != std::vector{projectId}; });
      return rows;
    };
    // A child that the shell has forked but not yet turned into "sleep" carries the tag too, and in the middle
    // of its exec its environment reads as empty: wait until both children run "sleep", so that every later
    // scan sees the same three processes.
    const auto settled = [&](const std::vector<TaggedProcess>& rows) {
      // The shell is exempt from the command check, as it never turns into "sleep" itself.
      return rows.size() == 3 && std::all_of(rows.begin(), rows.end(), [&](const TaggedProcess& row) {
               return row.pid == shell || commandLineOf(row.pid).starts_with("sleep");
             });
    };
    asio::steady_timer timer(loop);
    std::vector<TaggedProcess> rows;
    // The empty first list is not settled, so at least one scan runs. The 400 attempts of 5 ms
    // bound the wait to roughly two seconds plus scan time, after which the checks below report
    // what was found.
    for (int attempt = 0; attempt < 400 && !settled(rows); ++attempt) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
      rows = mine(scanProcDirectory());
    }
    EXPECT_EQ(rows.size(), 3u);
    std::vector<int> parents;
    // The shell's own row is marked -1 because its parent is the test process, which the Contains
    // check covers. The order of rows is left open.
    for (const auto& row : rows) parents.push_back(row.pid == shell ? -1 : row.ppid);
    EXPECT_THAT(parents, UnorderedElementsAre(-1, shell, shell));
    EXPECT_THAT(rows, ::testing::Contains(TaggedProcess{shell, static_cast<int>(::getpid()), {projectId}}));

    EXPECT_EQ(mine(co_await scanTaggedProcesses(dir.path(), "linux")).size(), 3u);
    // The tagged processes are still running here, so the empty result comes from the operating
    // system name alone.
    EXPECT_THAT(co_await scanTaggedProcesses(dir.path(), "freebsd"), IsEmpty());

    // Only the shell's pid is handed over; the empty scan afterwards shows that both children went
    // with it.
    std::vector<int> pids{shell};
    co_await killTrees(pids);
    EXPECT_THAT(mine(scanProcDirectory()), IsEmpty());
  });
}

}  // namespace
}  // namespace cairnfield::processes
