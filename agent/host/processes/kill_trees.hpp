#pragma once
// Stops process trees: every given process and all of its descendants are asked to terminate,
// then forced, with polls that start at 5 ms and double up to 1280 ms; and the stops built on
// it: one recorded process, a project's tagged processes, and tagged processes of projects
// that no record accounts for. The agent never signals itself.

#include "agent/host/processes/process_handle.hpp"
#include "agent/host/processes/process_scan.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace cairnfield::processes {

// The time a target is given to exit after the termination request.
inline constexpr std::chrono::milliseconds kForceAfter{10000};
// The time targets are given to disappear after being forced.
inline constexpr std::chrono::milliseconds kWaitForExit{20000};
// The first wait between polls, and the cap of the doubling wait.
inline constexpr std::chrono::milliseconds kFirstPoll{5};
inline constexpr std::chrono::milliseconds kPollCap{1280};

// One row of the system's table of parent and process ids.
struct ParentLink {
  int ppid = 0;
  int pid = 0;

  friend bool operator==(const ParentLink&, const ParentLink&) = default;
};

// The rows of a two-column table of parent and process ids, as `ps -A -o ppid,pid`, wmic and the
// PowerShell fallback print it (host::parentTableCalls); lines that are not two numbers
// (headings, blank lines) are skipped.
std::vector<ParentLink> parseParentTable(std::string_view text);

// The descendants of `pid` in the table, breadth first, the pid itself not included; none when
// the pid is not in the table.
std::vector<int> descendantsOf(const std::vector<ParentLink>& table, int pid);

// Runs the stop sequence on the given pids and all their descendants: the termination request
// to all at once, polls until they are gone or kForceAfter has passed, then force, then polls
// for at most kWaitForExit. Completes without error also when a target survives. Throws,
// having signalled nothing, when the system's process table cannot be read.
boost::asio::awaitable<void> killTrees(std::vector<int> pids);

// killTrees on the handle's pid when the handle passes isAlive; nothing otherwise.
boost::asio::awaitable<void> stopProcess(ProcessHandle handle);

// The running process `root` and its descendants, each with its start time, root first; empty
// when the root no longer runs. The handles keep naming the tree's processes after the root has
// ended and its children have passed to another parent, and never a process that is given one of
// their pids later. Throws when the system's process table cannot be read.
boost::asio::awaitable<std::vector<ProcessHandle>> treeOf(ProcessHandle root);

// The handles whose processes have not ended wholly: those that pass isAlive, and those that have
// ended but some of whose threads are still ending (and may hold the process's port).
std::vector<ProcessHandle> stillRunning(std::vector<ProcessHandle> handles);

// Sends the termination request to every process of `handles` that still runs; nothing else.
boost::asio::awaitable<void> terminateHandles(std::vector<ProcessHandle> handles);

// Forces every process of `handles` that still runs, then polls until they are gone, for at most
// kWaitForExit. Completes without error also when one survives.
boost::asio::awaitable<void> killHandles(std::vector<ProcessHandle> handles);

// A test on the project ids of a tagged process.
using ProjectIdsPredicate = std::function<bool(const std::vector<std::string>&)>;

// The pids of the scanned rows to stop: rows other than `ownPid` with ids for which `selects`
// holds, whose parent is not itself such a row. Rows in `spared`, and rows whose parents lead
// through the scanned rows to one in `spared`, are never selected.
std::vector<int> selectRoots(const std::vector<TaggedProcess>& rows, int ownPid, const ProjectIdsPredicate& selects,
                             const std::set<int>& spared = {});

// Stops the trees of the roots that selectRoots picks from `rows` for this process, sparing the
// processes of `spared` that still run and their descendants; returns the number of roots.
boost::asio::awaitable<std::size_t> stopTaggedRoots(std::vector<TaggedProcess> rows, ProjectIdsPredicate selects,
                                                    std::vector<ProcessHandle> spared = {});

// The predicate of one project: its id is among the process's ids.
ProjectIdsPredicate carriesProject(std::string projectId);

// The predicate of untracked processes: one of the process's ids is not in `trackedIds`.
ProjectIdsPredicate carriesUntrackedProject(std::set<std::string> trackedIds);

// Stops every tagged process tree of the project but the processes of `spared` that still run
// and their descendants (a replaced application that drains); returns the number of roots stopped.
boost::asio::awaitable<std::size_t> stopProjectProcesses(std::string projectId, std::filesystem::path projectsDir,
                                                         std::vector<ProcessHandle> spared = {});

// Stops every tagged process tree that carries a project id outside `trackedIds`; returns the
// number of roots stopped.
boost::asio::awaitable<std::size_t> stopUntrackedProcesses(std::set<std::string> trackedIds,
                                                           std::filesystem::path projectsDir);

}  // namespace cairnfield::processes
