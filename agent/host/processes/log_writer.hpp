#pragma once
// The log writer: a small process of the agent's own executable (`cairnfield-agent --log-writer
// <file> <maxFileBytes> <keptFiles>`) that reads a program's output from a pipe on its standard
// input and appends it to a file that it keeps bounded by rotation, `<file>` then `<file>.1` up to
// `<file>.<keptFiles>`, the oldest dropped. Several writers may keep the same file at once (an old
// release still draining beside the new one): they rotate under an exclusive lock on `<file>.lock`
// and each reopens the file when another has rotated it. A file is rotated before a chunk would take it
// beyond its size, so a log takes at most (keptFiles + 1) × maxFileBytes, plus, for each file, one
// chunk of every other writer that looked at its size at the same time. A writer never holds the program up: a
// write that fails (a full disk) drops its chunk, counts it and says so in the file once a write
// succeeds again; reading goes on. It ignores the stop signals and ends at the end of its input,
// once every process that holds the pipe's write end has ended. Plain blocking code, no event loop.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cairnfield::processes {

// How large a kept log may grow: its file's size, and how many older files are kept beside it.
struct LogLimits {
  std::uint64_t maxFileBytes = 0;
  int keptFiles = 0;
};

// An application's log: 10 MiB per file and 4 older files (at most 50 MiB per project), as process
// managers and container hosts keep (10 to 20 MB per file, 3 to 5 files).
inline constexpr LogLimits kAppLogLimits{10 * 1024 * 1024, 4};
// A build's log: one release's install and build scripts, 10 MiB and 1 older file; the start of a
// runaway build's output matters less than its end, where it failed.
inline constexpr LogLimits kBuildLogLimits{10 * 1024 * 1024, 1};

// The first argument that makes the agent's executable a log writer.
inline constexpr std::string_view kLogWriterFlag = "--log-writer";

// How much a writer reads and writes at once.
inline constexpr std::size_t kLogChunk = 64 * 1024;

// What a writer keeps: the file and its limits.
struct LogWriterArguments {
  std::filesystem::path file;
  LogLimits limits;
};

// The arguments after kLogWriterFlag: `<file> <maxFileBytes> <keptFiles>`, the file not empty, the
// size a whole number from 1 to 2^40, the count one from 0 to 100. Throws std::invalid_argument
// saying what is wrong.
LogWriterArguments parseLogWriterArguments(const std::vector<std::string>& arguments);

// `<file>.<index>`; the file itself for index 0.
std::filesystem::path rotatedLogPath(const std::filesystem::path& file, int index);

// The lock file beside `file` under which its writers rotate it.
std::filesystem::path logLockPath(const std::filesystem::path& file);

// The files of a kept log that exist, oldest first: `<file>.<n>` by descending n (any n, not only
// those the limits keep now), then `<file>` when it exists.
std::vector<std::filesystem::path> keptLogFiles(const std::filesystem::path& file);

// Removes the kept log's files and its lock file; what is missing is no error.
void removeKeptLog(const std::filesystem::path& file);

// Runs the writer for `arguments` on standard input until its end; returns the exit status: 0 at
// the end of input, 1 when the input cannot be read.
int runLogWriter(const LogWriterArguments& arguments);

// The writer's whole process from the arguments after kLogWriterFlag: arguments refused with
// "cairnfield-agent --log-writer: <why>" and the usage on standard error and status 2, else
// runLogWriter's status.
int logWriterMain(const std::vector<std::string>& arguments);

}  // namespace cairnfield::processes
