#include "agent/host/processes/log_writer.hpp"

#include "agent/base/text.hpp"
#include "agent/base/unique_fd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <system_error>

namespace cairnfield::processes {

namespace fs = std::filesystem;

namespace {

// A whole number in [low, high], or nothing.
std::optional<std::uint64_t> boundedNumber(std::string_view text, std::uint64_t low, std::uint64_t high) {
  const auto value = parseNumber<std::uint64_t>(text);
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

// Writes all of `data`; false, with errno set, once a write fails.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// The file being written, which its writers rotate under the lock beside it.
class KeptFile {
 public:
  explicit KeptFile(LogWriterArguments arguments) : arguments_(std::move(arguments)) { open(); }

  // Appends `data`, rotating the file first when it would grow beyond its size; false, with errno
  // set, when the data could not be written.
  bool append(const char* data, std::size_t size) {
    if (!current() && !open()) return false;
    struct stat held {};
    if (::fstat(fd_.get(), &held) != 0) return false;
    const auto heldSize = static_cast<std::uint64_t>(held.st_size);
    if (heldSize > 0 && heldSize + size > arguments_.limits.maxFileBytes) {
      rotate();
      if (!fd_) return false;
    }
    return writeAll(fd_.get(), data, size);
  }

 private:
  // True when the file held is still the one at the path; another writer may have rotated it away.
  bool current() const {
    if (!fd_) return false;
    struct stat atPath {};
    struct stat held {};
    if (::stat(arguments_.file.c_str(), &atPath) != 0 || ::fstat(fd_.get(), &held) != 0) return false;
    return atPath.st_dev == held.st_dev && atPath.st_ino == held.st_ino;
  }

  bool open() {
    fd_.reset(::open(arguments_.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    return static_cast<bool>(fd_);
  }

  // Moves every kept file one place older, the oldest out, and opens a new file; under the lock,
  // and not at all when another writer has rotated meanwhile (the file at the path is then a
  // new one, which is simply opened).
  void rotate() {
    const UniqueFd lock(::open(logLockPath(arguments_.file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (lock) {
      while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
    if (current()) {
      const int kept = arguments_.limits.keptFiles;
      if (kept == 0) {
        ::unlink(arguments_.file.c_str());
      } else {
        ::unlink(rotatedLogPath(arguments_.file, kept).c_str());
        for (int index = kept - 1; index >= 0; --index) {
          ::rename(rotatedLogPath(arguments_.file, index).c_str(), rotatedLogPath(arguments_.file, index + 1).c_str());
        }
      }
    }
    open();
    // The lock goes with its descriptor.
  }

  LogWriterArguments arguments_;
  UniqueFd fd_;
};

}  // namespace

LogWriterArguments parseLogWriterArguments(const std::vector<std::string>& arguments) {
  if (arguments.size() != 3) {
    throw std::invalid_argument("expected 3 arguments, got " + std::to_string(arguments.size()));
  }
  LogWriterArguments parsed;
  if (arguments[0].empty()) throw std::invalid_argument("the file must not be empty");
  parsed.file = arguments[0];
  const auto size = boundedNumber(arguments[1], 1, std::uint64_t{1} << 40);
  if (!size) throw std::invalid_argument("maxFileBytes must be a whole number from 1 to 2^40: " + arguments[1]);
  const auto kept = boundedNumber(arguments[2], 0, 100);
  if (!kept) throw std::invalid_argument("keptFiles must be a whole number from 0 to 100: " + arguments[2]);
  parsed.limits = {*size, static_cast<int>(*kept)};
  return parsed;
}

fs::path rotatedLogPath(const fs::path& file, int index) {
  if (index == 0) return file;
  fs::path rotated = file;
  rotated += "." + std::to_string(index);
  return rotated;
}

fs::path logLockPath(const fs::path& file) {
  fs::path lock = file;
  lock += ".lock";
  return lock;
}

std::vector<fs::path> keptLogFiles(const fs::path& file) {
  const std::string prefix = file.filename().string() + ".";
  std::map<std::uint64_t, fs::path, std::greater<>> rotated;
  std::error_code error;
  for (fs::directory_iterator it(file.parent_path(), error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const auto index = boundedNumber(std::string_view(name).substr(prefix.size()), 1, 1'000'000);
    if (index) rotated.emplace(*index, it->path());
  }
  std::vector<fs::path> files;
  for (auto& [index, path] : rotated) files.push_back(std::move(path));
  if (fs::exists(file, error)) files.push_back(file);
  return files;
}

void removeKeptLog(const fs::path& file) {
  for (const fs::path& kept : keptLogFiles(file)) fs::remove(kept);
  fs::remove(logLockPath(file));
}

int runLogWriter(const LogWriterArguments& arguments) {
  // The application's stop, the terminal's and the session's end are not the writer's: it ends
  // when its input does, after it has written everything.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::signal(signal, SIG_IGN);
  // A larger pipe holds the program up less often when the disk is slow (where the system allows).
  ::fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1024 * 1024);

  KeptFile file(arguments);
  std::vector<char> chunk(kLogChunk);
  std::uint64_t dropped = 0;
  std::string reason;
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return 1;
    if (got == 0) return 0;
    if (dropped > 0) {
      const std::string notice =
          "\n[cairnfield] " + std::to_string(dropped) + " bytes of output dropped: " + reason + "\n";
      if (file.append(notice.data(), notice.size())) dropped = 0;
    }
    if (dropped == 0 && file.append(chunk.data(), static_cast<std::size_t>(got))) continue;
    dropped += static_cast<std::uint64_t>(got);
    reason = std::strerror(errno);
  }
}

int logWriterMain(const std::vector<std::string>& arguments) {
  LogWriterArguments parsed;
  try {
    parsed = parseLogWriterArguments(arguments);
  } catch (const std::invalid_argument& error) {
    const std::string message = "cairnfield-agent " + std::string(kLogWriterFlag) + ": " + error.what() +
                                "\nusage: cairnfield-agent " + std::string(kLogWriterFlag) +
                                " <file> <maxFileBytes> <keptFiles>\n";
    writeAll(STDERR_FILENO, message.data(), message.size());
    return 2;
  }
  return runLogWriter(parsed);
}

}  // namespace cairnfield::processes
