#pragma once
// A program's output kept by a log writer (see log_writer.hpp): the pipe between them, the writer
// started for it, and the writers of a project found again by their tag, also after the agent
// restarted, so that a project's directory is removed only once its writers have ended.

#include "agent/base/unique_fd.hpp"
#include "agent/host/processes/log_writer.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cairnfield::processes {

// The variable that names the project whose log a writer keeps. It is not kProjectTag: a scan for
// a project's applications never takes its writers for them.
inline constexpr std::string_view kLogOwnerTag = "CAIRNFIELD_LOG_OF";

// How long a project's writers are given to end by themselves once its programs have ended.
inline constexpr std::chrono::milliseconds kLogWriterGrace{2000};

// What keeps a program's output bounded: the writer program (the agent's own executable), the
// limits, and the project whose log it is.
struct LogBound {
  LogBound() = default;  // not an aggregate: safe to build inside a co_await on g++ 12

  std::filesystem::path writer;
  LogLimits limits;
  std::string owner;
};

// A started log writer for `file` and the write end of its pipe, for the program whose output it
// keeps (RunOptions::Output::descriptor). The writer runs detached, outside every project's
// confinement and with the agent's OOM score, tagged with the owner; it ends by itself once every
// holder of the write end has closed it.
class LogPipe {
 public:
  // Makes the pipe (the writer's standard input its read end) and starts the writer on
  // `executor`, which reaps it. Throws exec::CommandError when it cannot start, or
  // std::system_error when the pipe cannot be made.
  LogPipe(const boost::asio::any_io_executor& executor, const std::filesystem::path& file, const LogBound& bound);
  LogPipe(LogPipe&&) = default;
  LogPipe& operator=(LogPipe&&) = default;

  // The write end held by the agent; -1 once closed.
  int writeEnd() const { return writeEnd_.get(); }
  // Closes the agent's write end.
  void closeWriteEnd() { writeEnd_.reset(); }
  pid_t writerPid() const { return pid_; }

  // Closes the agent's write end and waits until the writer has ended and been reaped, at most
  // `limit`; true when it has. A program's process that still holds the pipe keeps it running.
  boost::asio::awaitable<bool> finish(std::chrono::milliseconds limit);

 private:
  UniqueFd writeEnd_;
  pid_t pid_ = 0;
  std::shared_ptr<bool> ended_;
};

// The pids of the running log writers tagged with `projectId`, from the entries of `procRoot`.
std::vector<int> scanLogWriters(std::string_view projectId, const std::filesystem::path& procRoot = "/proc");

// Waits up to `grace` for the project's log writers to end by themselves, then kills those that
// remain and waits (up to kWaitForExit) for them to go. Returns how many had to be killed.
boost::asio::awaitable<std::size_t> endLogWriters(std::string projectId,
                                                  std::chrono::milliseconds grace = kLogWriterGrace);

}  // namespace cairnfield::processes
