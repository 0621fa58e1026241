#include "agent/exec/command_runner.hpp"

#include "agent/base/completion.hpp"
#include "agent/base/deadline.hpp"
#include "agent/base/unique_fd.hpp"
#include "agent/exec/child_process.hpp"
#include "agent/exec/signal_names.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <exception>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

namespace cairnfield::exec {
namespace asio = boost::asio;
namespace {

constexpr std::size_t kReadChunk = 32 * 1024;

std::string errnoName(int error) {
  if (const char* name = ::strerrorname_np(error)) return name;
  return "E" + std::to_string(error);
}

std::string joinCommandLine(const std::string& program, const std::vector<std::string>& arguments) {
  std::string line = program;
  for (const auto& argument : arguments) {
    line += ' ';
    line += argument;
  }
  return line;
}

std::string stripFinalNewline(std::string text) {
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  return text;
}

CommandFailure startFailure(const std::string& commandLine, int error) {
  CommandFailure failure;
  failure.commandLine = commandLine;
  failure.spawnErrorCode = errnoName(error);
  return failure;
}

[[noreturn]] void failToStart(const std::string& commandLine, int error) {
  throw CommandError(startFailure(commandLine, error));
}

// Failures to start that have a cause worth keeping, such as the log file that cannot be opened.
[[noreturn]] void failToStart(const std::string& commandLine, int error, const std::string& cause) {
  try {
    throw std::system_error(error, std::generic_category(), cause);
  } catch (...) {
    std::throw_with_nested(CommandError(startFailure(commandLine, error)));
  }
}

// Keeps a descriptor clear of 0, 1 and 2, which the child's own standard streams take over;
// the agent may run with some of them closed.
UniqueFd clearOfStandardStreams(UniqueFd fd) {
  if (!fd || fd.get() > 2) return fd;
  return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
}

UniqueFd openFile(const char* path, int flags, mode_t mode = 0) {
  return clearOfStandardStreams(UniqueFd(::open(path, flags | O_CLOEXEC, mode)));
}

// A close-on-exec copy of a caller's descriptor, clear of the standard streams; the caller's own
// stays open and theirs to close.
UniqueFd copyOf(int fd) {
  if (fd < 0) {
    errno = EBADF;
    return UniqueFd();
  }
  return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

// Both ends close-on-exec and blocking; the child's end becomes its stdout or stderr by dup2.
bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) < 0) return false;
  readEnd = clearOfStandardStreams(UniqueFd(ends[0]));
  writeEnd = clearOfStandardStreams(UniqueFd(ends[1]));
  return readEnd && writeEnd;
}

bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// The agent's environment overlaid with the given variables, or those variables alone.
std::vector<std::string> childEnvironment(const RunOptions& options) {
  std::vector<std::string> entries;
  if (options.extendEnv) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      if (!options.env.contains(std::string(text.substr(0, text.find('='))))) entries.emplace_back(text);
    }
  }
  for (const auto& [name, value] : options.env) entries.push_back(name + "=" + value);
  return entries;
}

std::optional<std::string> pathVariable(const std::vector<std::string>& environment) {
  for (const auto& entry : environment) {
    if (entry.starts_with("PATH=")) return entry.substr(5);
  }
  return std::nullopt;
}

// A child ready to start: its plan and the descriptors behind it. The child's ends are closed
// in the agent as soon as the child runs, so that the pipes see their end when it ends.
struct PreparedChild {
  ChildSpec plan;
  UniqueFd input;
  UniqueFd outputWrite;
  UniqueFd errorWrite;
  UniqueFd outputRead;
  UniqueFd errorRead;

  void closeChildEnds() {
    input.reset();
    outputWrite.reset();
    errorWrite.reset();
  }
};

PreparedChild prepareChild(const std::string& commandLine, std::string program, std::vector<std::string> arguments,
                           const RunOptions& options, ChildKind kind) {
  if (holdsNul(program)) throw std::invalid_argument("a command's program must not contain NUL characters");
  for (const auto& argument : arguments) {
    if (holdsNul(argument)) throw std::invalid_argument("a command's arguments must not contain NUL characters");
  }
  for (const auto& [name, value] : options.env) {
    if (holdsNul(name) || holdsNul(value)) {
      throw std::invalid_argument("a command's environment must not contain NUL characters");
    }
  }

  PreparedChild prepared;
  ChildSpec& plan = prepared.plan;
  plan.kind = kind;
  plan.cwd = options.cwd;
  plan.restrictions = options.restrictions;
  plan.environment = childEnvironment(options);
  plan.candidates = executableCandidates(program, pathVariable(plan.environment));
  plan.arguments.reserve(arguments.size() + 1);
  plan.arguments.push_back(std::move(program));
  for (auto& argument : arguments) plan.arguments.push_back(std::move(argument));

  if (options.input == RunOptions::Input::descriptor) {
    prepared.input = copyOf(options.inputDescriptor);
    if (!prepared.input) failToStart(commandLine, errno);
    plan.standardInput = prepared.input.get();
  } else if (kind == ChildKind::detached || options.input == RunOptions::Input::null) {
    prepared.input = openFile("/dev/null", O_RDONLY);
    if (!prepared.input) failToStart(commandLine, errno);
    plan.standardInput = prepared.input.get();
  }

  switch (options.output) {
    case RunOptions::Output::capture:
      if (kind == ChildKind::detached) {
        prepared.outputWrite = openFile("/dev/null", O_WRONLY);
        if (!prepared.outputWrite) failToStart(commandLine, errno);
        plan.standardOutput = plan.standardError = prepared.outputWrite.get();
      } else {
        if (!makePipe(prepared.outputRead, prepared.outputWrite)) failToStart(commandLine, errno);
        if (!makePipe(prepared.errorRead, prepared.errorWrite)) failToStart(commandLine, errno);
        plan.standardOutput = prepared.outputWrite.get();
        plan.standardError = prepared.errorWrite.get();
      }
      break;
    case RunOptions::Output::inherit:
      break;
    case RunOptions::Output::appendToFile:
      prepared.outputWrite = openFile(options.logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
      if (!prepared.outputWrite) {
        failToStart(commandLine, errno, "cannot open the log file " + options.logFile.string());
      }
      plan.standardOutput = plan.standardError = prepared.outputWrite.get();
      break;
    case RunOptions::Output::descriptor:
      prepared.outputWrite = copyOf(options.outputDescriptor);
      if (!prepared.outputWrite) failToStart(commandLine, errno);
      plan.standardOutput = plan.standardError = prepared.outputWrite.get();
      break;
  }
  return prepared;
}

// Takes `fd` into `descriptor`; on failure the descriptor stays with `fd` and is closed.
void attach(asio::posix::stream_descriptor& descriptor, UniqueFd fd) {
  descriptor.assign(fd.get());
  fd.release();
}

// How a child that ended by itself failed, when it did; an exit with status 0 is no failure.
std::optional<CommandError> endFailure(std::string commandLine, const ExitStatus& status) {
  if (status.exitCode == 0) return std::nullopt;
  CommandFailure failure;
  failure.commandLine = std::move(commandLine);
  failure.exitCode = status.exitCode;
  if (status.signal) {
    failure.signal = signalName(*status.signal);
    failure.signalDescription = signalDescription(*status.signal);
  }
  if (!status.exitCode && !status.signal) failure.spawnErrorCode = errnoName(ECHILD);
  return CommandError(std::move(failure));
}

// Reaps a child that needs no more than that: a detached process, or one that failed to start.
// With a handler, tells it how the child ended once it is reaped.
asio::awaitable<void> reapWhenEnded(ChildProcess child, std::string commandLine = {}, DetachedEndHandler onEnd = {}) {
  std::optional<ExitStatus> status;
  try {
    asio::posix::stream_descriptor watch(co_await asio::this_coro::executor);
    attach(watch, child.releasePidfd());
    for (;;) {
      // The status has to be read before the child is reaped; reaping forgets it.
      if (!status) status = child.peekExit();
      if (status && child.reap()) break;
      auto [error] =
          co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
    }
  } catch (const std::exception&) {
    // Nothing to report to: the child is reaped when the agent ends, or killed with the loop.
    co_return;
  }
  if (!onEnd) co_return;
  try {
    onEnd(endFailure(std::move(commandLine), *status));
  } catch (...) {
    // A handler has nobody above it on the event loop to take its error.
  }
}

// How a watched run ended.
struct RunEnd {
  ExitStatus status;
  bool timedOut = false;
  bool canceled = false;
  bool forced = false;
  std::string output;
  std::string error;
};

// Watches one running child: its end, its two output pipes, its time limit and cancel
// request. Pending handlers hold it, so it lives until the last of them has finished, also
// after the awaiting coroutine has gone.
class Supervision : public std::enable_shared_from_this<Supervision> {
 public:
  Supervision(const asio::any_io_executor& executor, ChildProcess child)
      : child_(std::move(child)),
        exitWatch_(executor),
        streams_{Stream(executor), Stream(executor)},
        forceTimer_(executor),
        done_(executor) {}

  // Starts watching; called once, right after construction.
  void start(UniqueFd output, UniqueFd error, std::optional<std::chrono::milliseconds> timeout,
             const std::optional<CancelSignal>& cancel) {
    // Registration and the wait in one step: the pidfd turns readable once, edge-triggered.
    attach(exitWatch_, child_.releasePidfd());
    watchExit();
    std::array<UniqueFd, 2> pipes{std::move(output), std::move(error)};
    for (std::size_t index = 0; index < streams_.size(); ++index) {
      if (!pipes[index]) continue;
      attach(streams_[index].descriptor, std::move(pipes[index]));
      streams_[index].open = true;
      readMore(streams_[index]);
    }
    if (timeout) {
      deadline_.emplace(exitWatch_.get_executor(), *timeout);
      deadlineSubscription_ = deadline_->signal().onCancel([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->stop(true);
      });
    }
    if (cancel) {
      cancelSubscription_ = cancel->onCancel([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->stop(false);
      });
    }
  }

  // Finishes once the child has ended and both pipes are closed; the child is then reaped.
  asio::awaitable<void> finished() { co_await done_.wait(); }

  // Gives up on the run: kills the child's group and reaps it once it has ended.
  void abandon() {
    if (finished_ || abandoned_) return;
    abandoned_ = true;
    child_.sendSignal(SIGKILL);
    stopWatchingLimits();
    forceTimer_.cancel();
    closeStreams();
    if (exited_) child_.reap();
  }

  // How the finished run ended; its output moves out.
  RunEnd takeEnd() {
    return RunEnd{.status = status_,
                  .timedOut = timedOut_,
                  .canceled = canceled_,
                  .forced = forced_,
                  .output = std::move(streams_[0].text),
                  .error = std::move(streams_[1].text)};
  }

 private:
  struct Stream {
    explicit Stream(const asio::any_io_executor& executor) : descriptor(executor) {}
    asio::posix::stream_descriptor descriptor;
    bool open = false;
    std::string text;
    std::array<char, kReadChunk> buffer;
  };

  void watchExit() {
    exitWatch_.async_wait(asio::posix::stream_descriptor::wait_read,
                          [self = shared_from_this()](boost::system::error_code error) {
                            if (!error) self->onExit();
                          });
  }

  void onExit() {
    auto status = child_.peekExit();
    if (!status) {
      watchExit();
      return;
    }
    status_ = *status;
    exited_ = true;
    if (abandoned_) {
      child_.reap();
      return;
    }
    // A process outside the group (one that made a session of its own) may still hold a pipe;
    // after SIGKILL the run waits for nothing more.
    if (forced_) closeStreams();
    finishIfDone();
  }

  void readMore(Stream& stream) {
    stream.descriptor.async_read_some(
        asio::buffer(stream.buffer),
        [self = shared_from_this(), &stream](boost::system::error_code error, std::size_t size) {
          if (!error) {
            stream.text.append(stream.buffer.data(), size);
            self->readMore(stream);
            return;
          }
          stream.open = false;
          boost::system::error_code ignored;
          stream.descriptor.close(ignored);
          self->finishIfDone();
        });
  }

  void closeStreams() {
    for (auto& stream : streams_) {
      boost::system::error_code ignored;
      stream.descriptor.close(ignored);
    }
  }

  // The time limit passed (`timedOut`) or the cancel request came: SIGTERM now, SIGKILL later.
  void stop(bool timedOut) {
    if (finished_ || abandoned_ || timedOut_ || canceled_) return;
    (timedOut ? timedOut_ : canceled_) = true;
    child_.sendSignal(SIGTERM);
    forceTimer_.expires_after(kForceKillDelay);
    forceTimer_.async_wait([self = shared_from_this()](boost::system::error_code error) {
      if (!error) self->force();
    });
  }

  // The time limit and the cancel request no longer stop the child.
  void stopWatchingLimits() {
    if (deadline_) deadline_->stop();
    deadlineSubscription_.reset();
    cancelSubscription_.reset();
  }

  void force() {
    if (finished_ || abandoned_) return;
    forced_ = true;
    child_.sendSignal(SIGKILL);
    if (exited_) closeStreams();
  }

  void finishIfDone() {
    if (finished_ || abandoned_ || !exited_ || streams_[0].open || streams_[1].open) return;
    finished_ = true;
    stopWatchingLimits();
    forceTimer_.cancel();
    child_.reap();
    done_.set();
  }

  ChildProcess child_;
  asio::posix::stream_descriptor exitWatch_;
  std::array<Stream, 2> streams_;
  std::optional<Deadline> deadline_;
  CancelSignal::Subscription deadlineSubscription_;
  asio::steady_timer forceTimer_;
  CancelSignal::Subscription cancelSubscription_;
  Completion done_;
  ExitStatus status_;
  bool exited_ = false;
  bool timedOut_ = false;
  bool canceled_ = false;
  bool forced_ = false;
  bool finished_ = false;
  bool abandoned_ = false;
};

asio::awaitable<RunResult> execute(std::string commandLine, std::string program, std::vector<std::string> arguments,
                                   RunOptions options) {
  if (options.cancel && options.cancel->cancelled()) {
    CommandFailure failure;
    failure.commandLine = std::move(commandLine);
    failure.canceled = true;
    throw CommandError(std::move(failure));
  }
  const ChildKind kind = options.input == RunOptions::Input::inherit ? ChildKind::foreground : ChildKind::group;
  PreparedChild prepared = prepareChild(commandLine, std::move(program), std::move(arguments), options, kind);
  const auto executor = co_await asio::this_coro::executor;

  SpawnOutcome spawned = spawnChild(prepared.plan);
  prepared.closeChildEnds();
  if (spawned.startError != 0) {
    if (spawned.child) asio::co_spawn(executor, reapWhenEnded(std::move(*spawned.child)), asio::detached);
    failToStart(commandLine, spawned.startError);
  }

  auto supervision = std::make_shared<Supervision>(executor, std::move(*spawned.child));
  try {
    supervision->start(std::move(prepared.outputRead), std::move(prepared.errorRead), options.timeout, options.cancel);
    co_await supervision->finished();
  } catch (...) {
    supervision->abandon();
    throw;
  }

  RunEnd end = supervision->takeEnd();
  std::string output = stripFinalNewline(std::move(end.output));
  std::string error = stripFinalNewline(std::move(end.error));
  if (!end.timedOut && !end.canceled && end.status.exitCode == 0) {
    co_return RunResult{.stdout = std::move(output), .stderr = std::move(error), .exitCode = 0};
  }
  CommandFailure failure;
  failure.commandLine = std::move(commandLine);
  failure.timedOut = end.timedOut;
  if (end.timedOut) failure.timeout = *options.timeout;
  failure.canceled = end.canceled;
  failure.exitCode = end.status.exitCode;
  failure.stdout = std::move(output);
  failure.stderr = std::move(error);
  if (end.status.signal) {
    failure.signal = signalName(*end.status.signal);
    failure.signalDescription = signalDescription(*end.status.signal);
  }
  if (!end.status.exitCode && !end.status.signal) failure.spawnErrorCode = errnoName(ECHILD);
  if (end.forced) failure.forcedAfter = kForceKillDelay;
  throw CommandError(std::move(failure));
}

}  // namespace

std::string describeFailure(const CommandFailure& failure) {
  std::string message;
  if (failure.timedOut) {
    message = "Command timed out after " + std::to_string(failure.timeout.count()) + " milliseconds";
  } else if (failure.canceled) {
    message = "Command was canceled";
  } else if (failure.spawnErrorCode) {
    message = "Command failed with " + *failure.spawnErrorCode;
  } else if (failure.signal) {
    message = "Command was killed with " + *failure.signal + " (" + failure.signalDescription.value_or("") + ")";
  } else if (failure.exitCode) {
    message = "Command failed with exit code " + std::to_string(*failure.exitCode);
  } else {
    message = "Command failed";
  }
  if (failure.forcedAfter) {
    message += " and was forcefully terminated after " + std::to_string(failure.forcedAfter->count()) + " milliseconds";
  }
  message += ": " + failure.commandLine;
  if (!failure.stderr.empty()) message += "\n\n" + failure.stderr;
  if (!failure.stdout.empty()) message += "\n\n" + failure.stdout;
  return message;
}

CommandError::CommandError(CommandFailure failure)
    : std::runtime_error(describeFailure(failure)), CommandFailure(std::move(failure)) {}

asio::awaitable<RunResult> run(std::string program, std::vector<std::string> arguments, RunOptions options) {
  std::string commandLine = joinCommandLine(program, arguments);
  return execute(std::move(commandLine), std::move(program), std::move(arguments), std::move(options));
}

asio::awaitable<RunResult> runShell(std::string commandLine, RunOptions options) {
  std::vector<std::string> arguments{"-c", commandLine};
  return execute(std::move(commandLine), "/bin/sh", std::move(arguments), std::move(options));
}

pid_t startDetached(asio::any_io_executor executor, std::string program, std::vector<std::string> arguments,
                    RunOptions options) {
  return startDetached(std::move(executor), std::move(program), std::move(arguments), std::move(options), {});
}

pid_t startDetached(asio::any_io_executor executor, std::string program, std::vector<std::string> arguments,
                    RunOptions options, DetachedEndHandler onEnd) {
  std::string commandLine = joinCommandLine(program, arguments);
  PreparedChild prepared =
      prepareChild(commandLine, std::move(program), std::move(arguments), options, ChildKind::detached);
  SpawnOutcome spawned = spawnChild(prepared.plan);
  prepared.closeChildEnds();
  if (!spawned.child) failToStart(commandLine, spawned.startError);
  const pid_t pid = spawned.child->pid();
  if (spawned.startError != 0) {
    asio::co_spawn(executor, reapWhenEnded(std::move(*spawned.child)), asio::detached);
    failToStart(commandLine, spawned.startError);
  }
  asio::co_spawn(executor, reapWhenEnded(std::move(*spawned.child), commandLine, std::move(onEnd)), asio::detached);
  return pid;
}

}  // namespace cairnfield::exec
