#pragma once
// A log writer run from the built agent (`cairnfield-agent --log-writer <file> <max> <kept>`), fed
// through a real pipe by the test, as the agent feeds it an application's output. Plain
// synchronous code.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace cairnfield::testing {

class LogWriterProcess {
 public:
  LogWriterProcess(const std::filesystem::path& agent, const std::filesystem::path& file, std::uint64_t maxFileBytes,
                   int keptFiles) {
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    const std::vector<std::string> arguments{agent.string(), "--log-writer", file.string(),
                                             std::to_string(maxFileBytes), std::to_string(keptFiles)};
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) {
      ::dup2(ends[0], STDIN_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(ends[0]);
    input_ = ends[1];
  }
  LogWriterProcess(const LogWriterProcess&) = delete;
  LogWriterProcess& operator=(const LogWriterProcess&) = delete;
  ~LogWriterProcess() {
    closeInput();
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // Writes all of `text` into the pipe; throws when the writer takes none of it for `limit`.
  void write(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    while (!text.empty()) {
      pollfd ready{input_, POLLOUT, 0};
      if (::poll(&ready, 1, static_cast<int>(limit.count())) == 0) {
        throw std::runtime_error("the log writer stopped reading its input");
      }
      const ssize_t written = ::write(input_, text.data(), text.size());
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) throw std::system_error(errno, std::generic_category(), "write to the log writer");
      text.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  // Closes the test's end: the writer sees the end of its input.
  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // The exit status once it has ended within `limit` (128 + the signal after a signal).
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto giveUpAt = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int status = 0;
      const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
      if (reaped == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else if (std::chrono::steady_clock::now() >= giveUpAt) {
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::optional<int> status_;
};

}  // namespace cairnfield::testing
