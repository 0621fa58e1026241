#pragma once
// Follows a growing log file on a thread of its own, half a millisecond between reads, and
// keeps every line with the moment it was first seen: the times of a program's own messages,
// for tests and benchmarks that measure it from the outside.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/unique_fd.hpp"

namespace cairnfield::testing {

class LogTail {
 public:
  struct Line {
    std::chrono::steady_clock::time_point seen;
    std::string text;
  };

  // Follows `file`, which need not exist yet.
  explicit LogTail(std::filesystem::path file) : file_(std::move(file)), thread_([this] { follow(); }) {}
  LogTail(const LogTail&) = delete;
  LogTail& operator=(const LogTail&) = delete;
  ~LogTail() {
    stop_ = true;
    thread_.join();
  }

  // How many whole lines were seen so far.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  // The lines from index `from` on.
  std::vector<Line> since(std::size_t from) const {
    std::lock_guard lock(mutex_);
    return {lines_.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines_.size())), lines_.end()};
  }
  // The index of the first line from `from` on that contains `text`.
  std::optional<std::size_t> find(std::size_t from, const std::string& text) const {
    std::lock_guard lock(mutex_);
    for (std::size_t index = from; index < lines_.size(); ++index) {
      if (lines_[index].text.find(text) != std::string::npos) return index;
    }
    return std::nullopt;
  }

 private:
  void follow() {
    UniqueFd fd;
    std::string partial;
    std::vector<char> buffer(1 << 16);
    while (!stop_) {
      if (!fd) fd.reset(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
      const ssize_t count = fd ? ::read(fd.get(), buffer.data(), buffer.size()) : 0;
      if (count <= 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      partial.append(buffer.data(), static_cast<std::size_t>(count));
      std::lock_guard lock(mutex_);
      for (std::size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1)) {
        lines_.push_back({now, partial.substr(0, end)});
      }
    }
  }

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it reads the members above
};

}  // namespace cairnfield::testing
