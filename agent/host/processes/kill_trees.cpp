#include "agent/host/processes/kill_trees.hpp"

#include "agent/base/pass_through.hpp"
#include "agent/base/pause_for.hpp"
#include "agent/base/text.hpp"
#include "agent/exec/command_runner.hpp"
#include "agent/host/processes/proc_file.hpp"
#include "agent/host/processes/start_time.hpp"
#include "agent/platform/platform.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

namespace cairnfield::processes {

namespace asio = boost::asio;

namespace {

// The state letter of /proc/<pid>/stat, or nothing when the file cannot be read.
std::optional<char> procState(int pid) {
  const auto stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  return (*stat)[close + 2];
}

// True when the process has ended with all of its threads. The first thread of a process shows
// the state Z as soon as it has ended, while the other threads may still be ending and holding
// the process's files and sockets (an application's listening port among them).
bool endedWholly(int pid) {
  const auto state = procState(pid);
  if (!state) return true;
  if (*state != 'Z' && *state != 'X') return false;
  std::error_code error;
  std::size_t threads = 0;
  for (std::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && task != end; task.increment(error)) {
    ++threads;
  }
  return error || threads <= 1;
}

// The table of parent and process ids from /proc. Throws when /proc cannot be listed.
std::vector<ParentLink> readProcParentTable() {
  const std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir("/proc"), ::closedir);
  if (!directory) throw std::system_error(errno, std::generic_category(), "cannot list the processes in /proc");
  std::vector<ParentLink> table;
  while (const dirent* entry = ::readdir(directory.get())) {
    const auto pid = parseNumber<int>(entry->d_name);
    if (!pid || *pid <= 0) continue;
    const auto stat = readProcFile(std::string("/proc/") + entry->d_name + "/stat");
    if (!stat) continue;
    if (const auto ppid = parentPidFromStat(*stat)) table.push_back({*ppid, *pid});
  }
  return table;
}

// The table printed by the first of the platform's listing commands that succeeds without
// writing to its error stream; nothing when none does.
asio::awaitable<std::optional<std::vector<ParentLink>>> runParentTableCalls(std::string os) {
  for (const auto& call : host::parentTableCalls(os)) {
    try {
      const exec::RunResult result = co_await exec::run(call.program, call.arguments, exec::RunOptions());
      if (result.stderr.empty()) co_return parseParentTable(result.stdout);
    } catch (const std::exception&) {
      if (mustPropagate(std::current_exception())) throw;
      // Try the next command.
    }
  }
  co_return std::nullopt;
}

// The table of parent and process ids for the descendant search; empty when it cannot be read
// (on Linux, where /proc is the process list itself, that failure is raised).
asio::awaitable<std::vector<ParentLink>> readParentTable(std::string os) {
  if (host::hasProcDirectory(os)) co_return readProcParentTable();
  auto table = co_await runParentTableCalls(os);
  co_return table ? std::move(*table) : std::vector<ParentLink>{};
}

// The targets that are still running. On Linux a process that has ended and only awaits its
// parent's wait (a zombie) counts as gone: its parent may never reap it.
asio::awaitable<std::vector<int>> stillListed(std::string os, std::vector<int> targets) {
  if (host::hasProcDirectory(os)) {
    std::erase_if(targets, endedWholly);
    co_return targets;
  }
  const auto table = co_await runParentTableCalls(os);
  if (!table) co_return targets;
  std::unordered_set<int> listed;
  for (const auto& link : *table) listed.insert(link.pid);
  std::erase_if(targets, [&](int pid) { return !listed.contains(pid); });
  co_return targets;
}

// Polls from kFirstPoll, doubling up to kPollCap, until no target is left or `limit` has passed
// since the first wait began; returns the targets still running.
asio::awaitable<std::vector<int>> pollUntilGone(std::string os, std::vector<int> targets,
                                                std::chrono::milliseconds limit) {
  const PollPredicate allGone = [&]() -> asio::awaitable<bool> {
    targets = co_await stillListed(os, std::move(targets));
    co_return targets.empty();
  };
  const PollIntervals doubling = [next = kFirstPoll]() mutable -> std::chrono::steady_clock::duration {
    const auto interval = next;
    next = std::min(next * 2, kPollCap);
    return interval;
  };
  co_await pollUntil(allGone, limit, doubling);
  co_return targets;
}

// Asks every target to end (or forces it); failures are ignored.
asio::awaitable<void> signalAll(std::string os, std::vector<int> targets, bool force) {
  for (const int pid : targets) {
    if (host::stopsProcessesBySignal(os)) {
      ::kill(pid, force ? SIGKILL : SIGTERM);
      continue;
    }
    const auto call = host::treeKillCall(os, pid, force);
    try {
      co_await exec::run(call->program, call->arguments, exec::RunOptions());
    } catch (const std::exception&) {
      if (mustPropagate(std::current_exception())) throw;
      // A process that is already gone, or cannot be stopped, is left to the polls.
    }
  }
}

}  // namespace

std::vector<ParentLink> parseParentTable(std::string_view text) {
  std::vector<ParentLink> table;
  for (const std::string_view line : splitLines(text)) {
    const auto fields = whiteSpaceFields(line);
    if (fields.size() != 2) continue;
    const auto ppid = parseNumber<int>(fields[0]);
    const auto pid = parseNumber<int>(fields[1]);
    if (ppid && pid) table.push_back({*ppid, *pid});
  }
  return table;
}

std::vector<int> descendantsOf(const std::vector<ParentLink>& table, int pid) {
  std::multimap<int, int> children;
  bool present = false;
  for (const auto& link : table) {
    children.emplace(link.ppid, link.pid);
    present = present || link.pid == pid;
  }
  std::vector<int> found;
  if (!present) return found;
  // A row that names itself as its own parent (pid 0 on Windows) must not loop.
  std::unordered_set<int> seen{pid};
  std::deque<int> queue{pid};
  while (!queue.empty()) {
    const int parent = queue.front();
    queue.pop_front();
    const auto [first, last] = children.equal_range(parent);
    for (auto child = first; child != last; ++child) {
      if (!seen.insert(child->second).second) continue;
      found.push_back(child->second);
      queue.push_back(child->second);
    }
  }
  return found;
}

asio::awaitable<void> killTrees(std::vector<int> pids) {
  const std::string os = host::currentPlatform().os;
  const std::vector<ParentLink> table = co_await readParentTable(os);
  if (!host::hasProcDirectory(os)) {
    // Elsewhere the process list that the polls read comes from the same commands.
    const auto listed = co_await runParentTableCalls(os);
    if (!listed) throw std::runtime_error("cannot list the system's processes");
  }

  // The agent's own pid is never a target, nor is 0 or a negative number, which kill(2) would
  // take for a whole process group.
  const int ownPid = static_cast<int>(::getpid());
  std::vector<int> targets;
  std::unordered_set<int> seen;
  const auto add = [&](int pid) {
    if (pid > 0 && pid != ownPid && seen.insert(pid).second) targets.push_back(pid);
  };
  for (const int pid : pids) {
    add(pid);
    for (const int descendant : descendantsOf(table, pid)) add(descendant);
  }
  if (targets.empty()) co_return;

  co_await signalAll(os, targets, false);
  std::vector<int> remaining = co_await pollUntilGone(os, std::move(targets), kForceAfter);
  if (remaining.empty()) co_return;
  co_await signalAll(os, remaining, true);
  co_await pollUntilGone(os, std::move(remaining), kWaitForExit);
}

asio::awaitable<void> stopProcess(ProcessHandle handle) {
  if (!isAlive(handle)) co_return;
  std::vector<int> pids{handle.pid};
  co_await killTrees(std::move(pids));
}

asio::awaitable<std::vector<ProcessHandle>> treeOf(ProcessHandle root) {
  std::vector<ProcessHandle> tree;
  if (!isAlive(root)) co_return tree;
  const std::vector<ParentLink> table = co_await readParentTable(host::currentPlatform().os);
  tree.push_back(root);
  const int ownPid = static_cast<int>(::getpid());
  for (const int pid : descendantsOf(table, root.pid)) {
    if (pid == ownPid) continue;
    if (const auto startedAt = readStartTime(pid)) tree.push_back({pid, *startedAt});
  }
  co_return tree;
}

std::vector<ProcessHandle> stillRunning(std::vector<ProcessHandle> handles) {
  const auto ended = [](const ProcessHandle& handle) {
    if (isAlive(handle)) return false;
    // Another incarnation under the pid means that this one has ended; otherwise the process may
    // show as ended while its other threads still hold its files and sockets.
    if (readStartTime(handle.pid)) return true;
    return endedWholly(handle.pid);
  };
  std::erase_if(handles, ended);
  return handles;
}

namespace {

// The pids of the handles whose processes still run.
std::vector<int> runningPids(std::vector<ProcessHandle> handles) {
  std::vector<int> pids;
  for (const auto& handle : stillRunning(std::move(handles))) pids.push_back(handle.pid);
  return pids;
}

}  // namespace

asio::awaitable<void> terminateHandles(std::vector<ProcessHandle> handles) {
  co_await signalAll(host::currentPlatform().os, runningPids(std::move(handles)), false);
}

asio::awaitable<void> killHandles(std::vector<ProcessHandle> handles) {
  const std::string os = host::currentPlatform().os;
  std::vector<int> pids = runningPids(std::move(handles));
  if (pids.empty()) co_return;
  co_await signalAll(os, pids, true);
  co_await pollUntilGone(os, std::move(pids), kWaitForExit);
}

std::vector<int> selectRoots(const std::vector<TaggedProcess>& rows, int ownPid, const ProjectIdsPredicate& selects,
                             const std::set<int>& spared) {
  std::unordered_map<int, int> parents;
  for (const auto& row : rows) parents.emplace(row.pid, row.ppid);
  // A row is spared when it, or an ancestor reached through the scanned rows, is.
  const auto isSpared = [&](int pid) {
    std::unordered_set<int> seen;
    while (seen.insert(pid).second) {
      if (spared.contains(pid)) return true;
      const auto parent = parents.find(pid);
      if (parent == parents.end()) return false;
      pid = parent->second;
    }
    return false;
  };
  std::vector<const TaggedProcess*> selected;
  std::unordered_set<int> selectedPids;
  for (const auto& row : rows) {
    if (row.pid == ownPid || row.projectIds.empty() || !selects(row.projectIds)) continue;
    if (!spared.empty() && isSpared(row.pid)) continue;
    selected.push_back(&row);
    selectedPids.insert(row.pid);
  }
  std::vector<int> roots;
  for (const auto* row : selected) {
    if (!selectedPids.contains(row->ppid)) roots.push_back(row->pid);
  }
  return roots;
}

asio::awaitable<std::size_t> stopTaggedRoots(std::vector<TaggedProcess> rows, ProjectIdsPredicate selects,
                                             std::vector<ProcessHandle> spared) {
  const std::vector<int> sparedPids = runningPids(std::move(spared));
  std::vector<int> roots =
      selectRoots(rows, static_cast<int>(::getpid()), selects, std::set<int>(sparedPids.begin(), sparedPids.end()));
  if (roots.empty()) co_return 0;
  const std::size_t count = roots.size();
  co_await killTrees(std::move(roots));
  co_return count;
}

ProjectIdsPredicate carriesProject(std::string projectId) {
  return [projectId = std::move(projectId)](const std::vector<std::string>& ids) {
    return std::find(ids.begin(), ids.end(), projectId) != ids.end();
  };
}

ProjectIdsPredicate carriesUntrackedProject(std::set<std::string> trackedIds) {
  return [trackedIds = std::move(trackedIds)](const std::vector<std::string>& ids) {
    return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return !trackedIds.contains(id); });
  };
}

asio::awaitable<std::size_t> stopProjectProcesses(std::string projectId, std::filesystem::path projectsDir,
                                                  std::vector<ProcessHandle> spared) {
  std::vector<TaggedProcess> rows = co_await scanTaggedProcesses(std::move(projectsDir), host::currentPlatform().os);
  co_return co_await stopTaggedRoots(std::move(rows), carriesProject(std::move(projectId)), std::move(spared));
}

asio::awaitable<std::size_t> stopUntrackedProcesses(std::set<std::string> trackedIds,
                                                    std::filesystem::path projectsDir) {
  std::vector<TaggedProcess> rows = co_await scanTaggedProcesses(std::move(projectsDir), host::currentPlatform().os);
  co_return co_await stopTaggedRoots(std::move(rows), carriesUntrackedProject(std::move(trackedIds)));
}

}  // namespace cairnfield::processes
