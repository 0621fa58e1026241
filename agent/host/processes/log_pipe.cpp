/*
 * Connects a program's output to a detached log writer through a pipe, and later finds and ends
 * such writers by the owner tag in their environment. A LogPipe follows its own writer through a
 * flag that the exit callback sets. The scan and endLogWriters need no LogPipe: they rely on the
 * process directory alone, so they also reach writers started by an earlier run of the agent.
 */
#include "agent/host/processes/log_pipe.hpp"

#include "agent/base/pause_for.hpp"
#include "agent/base/text.hpp"
#include "agent/exec/command_runner.hpp"
#include "agent/host/processes/kill_trees.hpp"
#include "agent/host/processes/merge_env.hpp"
#include "agent/host/processes/proc_file.hpp"
#include "agent/host/processes/process_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

namespace cairnfield::processes {

namespace asio = boost::asio;

namespace {

// How often a wait for writers looks again.
constexpr std::chrono::milliseconds kWriterPoll{10};

}  // namespace

LogPipe::LogPipe(const asio::any_io_executor& executor, const std::filesystem::path& file, const LogBound& bound)
    : ended_(std::make_shared<bool>(false)) {
  // Close-on-exec keeps the write end out of programs the agent starts meanwhile; an inherited
  // copy would keep the writer from seeing the end of its input.
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot make the pipe of the log " + file.string());
  }
  // Closed when the constructor returns or throws, so the agent keeps only the write end.
  const UniqueFd readEnd(ends[0]);
  writeEnd_ = UniqueFd(ends[1]);

  exec::RunOptions options;
  // The agent's environment, which the executable may need to run (its libraries' path), without
  // a project tag, and with the writer's own.
  Environment environment = mergeEnv({{std::string(kLogOwnerTag), bound.owner}});
  environment.erase(std::string(kProjectTag));
  options.env = std::move(environment);
  options.extendEnv = false;
  options.input = exec::RunOptions::Input::descriptor;
  options.inputDescriptor = readEnd.get();
  std::vector<std::string> arguments{std::string(kLogWriterFlag), file.string(),
                                     std::to_string(bound.limits.maxFileBytes), std::to_string(bound.limits.keptFiles)};
  // The callback shares the flag instead of capturing `this`, so the LogPipe can be moved or
  // destroyed while the writer runs.
  pid_ = exec::startDetached(executor, bound.writer.string(), std::move(arguments), std::move(options),
                             [ended = ended_](const std::optional<exec::CommandError>&) { *ended = true; });
}

asio::awaitable<bool> LogPipe::finish(std::chrono::milliseconds limit) {
  // Must come before the wait: the agent's own write end would otherwise keep the writer running
  // until `limit`.
  closeWriteEnd();
  const PollPredicate writerEnded = [ended = ended_]() -> asio::awaitable<bool> { co_return *ended; };
  const bool finished = co_await pollUntil(writerEnded, limit, kWriterPoll);
  co_return finished;
}

std::vector<int> scanLogWriters(std::string_view projectId, const std::filesystem::path& procRoot) {
  std::vector<int> pids;
  const std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(procRoot.c_str()), ::closedir);
  // A directory that cannot be opened gives the same result as one without writers.
  if (!directory) return pids;
  while (const dirent* entry = ::readdir(directory.get())) {
    const auto pid = parseNumber<int>(entry->d_name);
    if (!pid || *pid <= 0 || *pid == ::getpid()) continue;
    const auto environ = readProcFile(procRoot.string() + "/" + entry->d_name + "/environ");
    // The process may have ended since its entry was listed.
    if (!environ) continue;
    if (tagFromEnviron(*environ, kLogOwnerTag) == projectId) pids.push_back(*pid);
  }
  return pids;
}

asio::awaitable<std::size_t> endLogWriters(std::string projectId, std::chrono::milliseconds grace) {
  const PollPredicate noneLeft = [&projectId]() -> asio::awaitable<bool> {
    co_return scanLogWriters(projectId).empty();
  };
  if (scanLogWriters(projectId).empty()) co_return 0;
  const bool endedByThemselves = co_await pollUntil(noneLeft, grace, kWriterPoll);
  if (endedByThemselves) co_return 0;
  // Scanned afresh because some may have ended during the grace: of three writers, two that end
  // leave one to kill, and 1 is returned.
  const std::vector<int> remaining = scanLogWriters(projectId);
  for (const int pid : remaining) ::kill(pid, SIGKILL);
  co_await pollUntil(noneLeft, kWaitForExit, kWriterPoll);
  co_return remaining.size();
}

}  // namespace cairnfield::processes
