#pragma once
// Shared helpers of the launcher's tests, free of the agent's code as the launcher is (a library of its own,
// launcher_test_support): files, gzip streams, child processes with their two output streams captured apart, and
// packing launchers with the real pack tool.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cairnfield::launcher::testing {

// The bytes of a text.
std::vector<std::uint8_t> bytesOf(std::string_view text);

// The whole content of a file.
std::vector<std::uint8_t> readFile(const std::filesystem::path& path);

// Writes `content` to `path` (replacing it) and sets its permission bits.
void writeFile(const std::filesystem::path& path, std::string_view content,
               std::filesystem::perms mode = std::filesystem::perms(0644));

// Optional gzip header fields of a member made with zlib's own writer.
struct GzipHeaderFields {
  std::optional<std::string> name;
  std::optional<std::string> comment;
  std::optional<std::string> extra;
  bool headerCrc = false;
  int level = 9;  // zlib's level: 0 stores the content uncompressed
};

// `content` as one gzip member written by zlib, with the given header fields.
std::vector<std::uint8_t> gzipOf(std::string_view content, const GzipHeaderFields& fields = {});

// One ustar header block; `patch` may change it before its checksum is set.
std::array<std::uint8_t, 512> ustarHeader(const std::string& name, char typeflag, std::size_t size,
                                          const std::function<void(std::array<std::uint8_t, 512>&)>& patch = {});

// An entry of a test archive.
struct TarTestEntry {
  std::string name;
  std::string content;
  char typeflag = '0';
};

// A ustar archive of `entries`, ended by two zero blocks.
std::vector<std::uint8_t> ustarArchive(const std::vector<TarTestEntry>& entries);

// How a process ended and what it printed.
struct ProcessResult {
  int exitCode = -1;   // the exit code, or -1 when it ended by a signal
  int termSignal = 0;  // the signal that ended it, or 0
  std::string out;
  std::string err;
};

// A running child process with its standard output and error captured through pipes.
class ChildProcess {
 public:
  // Starts `arguments` (program first); `environment` changes the inherited environment: a value sets the
  // variable, nothing removes it.
  ChildProcess(const std::vector<std::string>& arguments,
               const std::map<std::string, std::optional<std::string>>& environment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Reads standard output until it holds `text` or the deadline passes; returns whether it does.
  bool waitForOutput(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Reads standard error until it holds a line break or the deadline passes; returns the first line.
  std::string waitForErrorLine(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Reads both streams to their end and waits for the process (killing it after `limit`).
  ProcessResult finish(std::chrono::milliseconds limit = std::chrono::seconds(120));

 private:
  void pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
};

// Runs `arguments` to its end (see ChildProcess).
ProcessResult runProcess(const std::vector<std::string>& arguments,
                         const std::map<std::string, std::optional<std::string>>& environment = {});

// Runs cairnfield-pack with `arguments`; fails the test when it does not succeed.
void pack(const std::vector<std::string>& arguments);

// Copies the ELF executable `from` to `to` (mode 0755) with its program interpreter path replaced by
// `interpreter`, which must not be longer than the original.
void copyWithInterpreter(const std::filesystem::path& from, const std::filesystem::path& to,
                         const std::string& interpreter);

// `text` with every "<parent>/strox-cairnfield-<digits>" replaced by "<unpack>".
std::string maskUnpackDirectory(std::string text, const std::string& parent);

// The entries of a directory, by name.
std::vector<std::string> entriesOf(const std::filesystem::path& directory);

// The permission bits of a path (not following a symbolic link).
unsigned modeOf(const std::filesystem::path& path);

}  // namespace cairnfield::launcher::testing
