/*
 * Builds input files for launcher tests in memory or on disk, and runs programs whose two output
 * streams are collected separately. The gzip and tar builders return byte vectors, so a test can
 * nest one in the other or damage the bytes before writing them. A child process is started with
 * its outputs on two pipes; every waiting method drains both through one shared polling step, and
 * the text gathered stays in the object, so waits can be followed by a final collection that reaps
 * the child. Packing goes through that same process code.
 */
#include "tests/support/launcher_test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

#include "launcher/elf_interpreter.hpp"

extern char** environ;

namespace cairnfield::launcher::testing {

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(stream), {}};
}

void writeFile(const std::filesystem::path& path, std::string_view content, std::filesystem::perms mode) {
  {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!stream) throw std::runtime_error("cannot write " + path.string());
  }
  // Set once the stream is closed, so a mode without write permission cannot hinder the writing,
  // and the process umask does not reduce the bits.
  std::filesystem::permissions(path, mode);
}

std::vector<std::uint8_t> gzipOf(std::string_view content, const GzipHeaderFields& fields) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own;
  // deflateSetHeader below is accepted only for such a stream.
  if (deflateInit2(&stream, fields.level, Z_DEFLATED, MAX_WBITS + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // gz_header keeps only pointers, so these copies must live until deflate has run. A field that
  // is set but empty still gets a non-null pointer and appears in the header, while an unset one
  // stays null and is left out.
  std::string name = fields.name.value_or("");
  std::string comment = fields.comment.value_or("");
  std::string extra = fields.extra.value_or("");
  gz_header header{};
  header.os = 3;
  header.hcrc = fields.headerCrc ? 1 : 0;
  if (fields.name) header.name = reinterpret_cast<Bytef*>(name.data());
  if (fields.comment) header.comment = reinterpret_cast<Bytef*>(comment.data());
  if (fields.extra) {
    header.extra = reinterpret_cast<Bytef*>(extra.data());
    header.extra_len = static_cast<uInt>(extra.size());
  }
  deflateSetHeader(&stream, &header);
  // Asked for after the header is set, so that the bound covers its fields too. The single
  // Z_FINISH call below needs room for the whole member, because anything but Z_STREAM_END counts
  // as failure.
  std::vector<std::uint8_t> out(deflateBound(&stream, content.size()) + 1024);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(stream.total_out), out.end());
  deflateEnd(&stream);
  return out;
}

std::array<std::uint8_t, 512> ustarHeader(const std::string& name, char typeflag, std::size_t size,
                                          const std::function<void(std::array<std::uint8_t, 512>&)>& patch) {
  std::array<std::uint8_t, 512> block{};
  // A name of 100 bytes or more fills the field without a terminating zero; anything beyond that
  // is cut off.
  std::memcpy(block.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  std::snprintf(reinterpret_cast<char*>(block.data() + 100), 8, "%07o", 0644);
  // Eleven octal digits and a zero byte: a size of 10 becomes "00000000012".
  std::snprintf(reinterpret_cast<char*>(block.data() + 124), 12, "%011zo", size);
  block[156] = static_cast<std::uint8_t>(typeflag);
  std::memcpy(block.data() + 257,
              "ustar\0"
              "00",
              8);
  // Runs before the checksum, so a patched header still carries a matching sum; changes to the
  // checksum field itself are overwritten.
  if (patch) patch(block);
  // The sum is defined with its own field counted as eight spaces. It is at most 512 * 255 =
  // 130560, octal 377000, so six digits suffice; snprintf adds the zero byte and the last space
  // remains.
  std::memset(block.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (auto byte : block) sum += byte;
  std::snprintf(reinterpret_cast<char*>(block.data() + 148), 8, "%06o", sum);
  return block;
}

std::vector<std::uint8_t> ustarArchive(const std::vector<TarTestEntry>& entries) {
  std::vector<std::uint8_t> archive;
  for (const TarTestEntry& entry : entries) {
    const auto block = ustarHeader(entry.name, entry.typeflag, entry.content.size());
    archive.insert(archive.end(), block.begin(), block.end());
    archive.insert(archive.end(), entry.content.begin(), entry.content.end());
    // Pads with zeros to the next block boundary: a 5-byte content after the first header gives
    // 517 bytes, rounded up to 1024. Empty content adds nothing.
    archive.resize((archive.size() + 511) / 512 * 512, 0);
  }
  archive.resize(archive.size() + 1024, 0);
  return archive;
}

ChildProcess::ChildProcess(const std::vector<std::string>& arguments,
                           const std::map<std::string, std::optional<std::string>>& environment) {
  std::vector<std::string> envEntries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    // Every name the caller mentions is dropped here, whether it is to be replaced or removed, so
    // a replaced variable does not appear twice.
    if (!environment.contains(name)) envEntries.push_back(text);
  }
  for (const auto& [name, value] : environment) {
    if (value) envEntries.push_back(name + "=" + *value);
  }
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // These pointers refer into envEntries, which must not change from here until the spawn.
  for (const auto& entry : envEntries) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps the pipe ends out of programs started elsewhere, where a stray write end
  // would delay the end of the stream. The dup2 copies made for the child do not carry the flag.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Does not search PATH, so the first argument must be a path. The error is returned rather than
  // left in errno. The parent's write ends are closed next, since reading would otherwise never
  // reach the end.
  const int error = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  if (error != 0) throw std::system_error(error, std::generic_category(), "posix_spawn " + arguments[0]);
}

// A child that was not collected by finish is killed and reaped here; afterwards pid_ is -1 and
// this step is skipped.
ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

// Performs one poll and at most one read per stream. poll ignores negative descriptors, so a
// stream that has already ended needs no special case.
void ChildProcess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  const int ready = ::poll(fds, 2, static_cast<int>(timeout.count()));
  if (ready <= 0) return;
  std::string* sinks[2] = {&out_, &err_};
  int* descriptors[2] = {&outFd_, &errFd_};
  for (int i = 0; i < 2; ++i) {
    // A hang-up may be reported without POLLIN; the read must still happen, because its zero
    // result is what closes the descriptor.
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buffer[65536];
    const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
    if (got > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(*descriptors[i]);
      *descriptors[i] = -1;
    }
  }
}

// Text that arrived during earlier waits counts as well, as the whole collected output is
// searched. Standard error is drained meanwhile, so the child cannot block on a full pipe there.
bool ChildProcess::waitForOutput(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out_.find(text) == std::string::npos) {
    if (outFd_ < 0 || std::chrono::steady_clock::now() >= deadline) return false;
    pump(std::chrono::milliseconds(50));
  }
  return true;
}

std::string ChildProcess::waitForErrorLine(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (err_.find('\n') == std::string::npos) {
    if (errFd_ < 0 || std::chrono::steady_clock::now() >= deadline) break;
    pump(std::chrono::milliseconds(50));
  }
  // Without a line break find gives npos, and whatever has arrived so far is returned, possibly
  // nothing.
  return err_.substr(0, err_.find('\n'));
}

ProcessResult ChildProcess::finish(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Waits for both streams to end, not for the child itself: a descendant that holds a write end
  // open keeps this going until the deadline.
  while ((outFd_ >= 0 || errFd_ >= 0) && std::chrono::steady_clock::now() < deadline) {
    pump(std::chrono::milliseconds(100));
  }
  if (outFd_ >= 0 || errFd_ >= 0) ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // The pid may be reused once reaped, so the destructor must not signal it.
  pid_ = -1;
  ProcessResult result;
  result.out = out_;
  result.err = err_;
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  return result;
}

ProcessResult runProcess(const std::vector<std::string>& arguments,
                         const std::map<std::string, std::optional<std::string>>& environment) {
  ChildProcess child(arguments, environment);
  return child.finish();
}

void pack(const std::vector<std::string>& arguments) {
  std::vector<std::string> command{CAIRNFIELD_PACK};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const ProcessResult result = runProcess(command);
  // ASSERT_EQ records a fatal failure but returns only from this function; the calling test
  // carries on unless it checks for that.
  ASSERT_EQ(result.exitCode, 0) << "cairnfield-pack failed: " << result.err;
}

void copyWithInterpreter(const std::filesystem::path& from, const std::filesystem::path& to,
                         const std::string& interpreter) {
  auto image = readFile(from);
  const std::string original = elfInterpreter(from.string());
  if (original.empty() || interpreter.size() > original.size())
    throw std::runtime_error("cannot patch " + from.string());
  const auto at = std::search(image.begin(), image.end(), original.begin(), original.end());
  if (at == image.end()) throw std::runtime_error("interpreter not found in " + from.string());
  // Overwrites in place so that no file offset moves. Zeroing the full old length first leaves a
  // shorter path terminated: 10 characters over 27 leave 17 zeros.
  std::fill(at, at + static_cast<std::ptrdiff_t>(original.size()), 0);
  std::copy(interpreter.begin(), interpreter.end(), at);
  writeFile(to, std::string(image.begin(), image.end()), std::filesystem::perms(0755));
  // The search took the first occurrence of the old path, so reading the result back confirms that
  // the right one was changed.
  if (elfInterpreter(to.string()) != interpreter) throw std::runtime_error("patching " + to.string() + " failed");
}

std::string maskUnpackDirectory(std::string text, const std::string& parent) {
  const std::string prefix = parent + "/strox-cairnfield-";
  // With parent "/tmp", "/tmp/strox-cairnfield-42/bin" becomes "<unpack>/bin". A prefix with no
  // digits after it is left as it is and stepped over, which keeps the loop moving.
  for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
    std::size_t end = at + prefix.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == at + prefix.size()) {
      at = end;
      continue;
    }
    text.replace(at, end - at, "<unpack>");
    // The length of "<unpack>", so the search resumes behind the replacement.
    at += 8;
  }
  return text;
}

std::vector<std::string> entriesOf(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
  // Directory iteration has no defined order; sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

unsigned modeOf(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) throw std::system_error(errno, std::generic_category(), path.string());
  // The mask keeps the set-user-ID, set-group-ID and sticky bits along with the nine permission
  // bits, and drops the file type.
  return status.st_mode & 07777;
}

}  // namespace cairnfield::launcher::testing
