#include "agent/host/processes/log_writer.hpp"

#include "agent/exec/command_runner.hpp"
#include "agent/host/processes/log_pipe.hpp"
#include "agent/host/processes/proc_file.hpp"
#include "agent/host/processes/process_scan.hpp"

#include "tests/support/launched_program.hpp"
#include "tests/support/log_writer_process.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <sys/mount.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace cairnfield::processes {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogWriterProcess;
using testing::TempDir;

constexpr std::chrono::seconds kEndLimit{20};

// Lines of one length, so that blocks of them fill the pipe in whole lines: "<tag><14 digits>\n".
constexpr std::size_t kLineLength = 16;
// The pipe takes a block of up to PIPE_BUF bytes at once, and the writer reads whole blocks.
constexpr std::size_t kLinesPerBlock = 4096 / kLineLength;

std::string line(char tag, std::uint64_t number) {
  char text[kLineLength + 1];
  std::snprintf(text, sizeof text, "%c%014llu\n", tag, static_cast<unsigned long long>(number));
  return text;
}

// Feeds lines `first` to `last` tagged `tag` in blocks of whole lines.
void feed(LogWriterProcess& writer, char tag, std::uint64_t first, std::uint64_t last) {
  std::string block;
  for (std::uint64_t number = first; number <= last; ++number) {
    block += line(tag, number);
    if (block.size() == kLinesPerBlock * kLineLength || number == last) {
      writer.write(block);
      block.clear();
    }
  }
}

// The kept log's text, its files oldest first.
std::string keptText(const fs::path& file) {
  std::string text;
  for (const fs::path& kept : keptLogFiles(file)) text += testing::readFile(kept);
  return text;
}

// The numbers of the lines tagged `tag`, in order; a line of another form fails the test.
std::vector<std::uint64_t> numbersOf(const std::string& text, char tag) {
  std::vector<std::uint64_t> numbers;
  std::istringstream lines(text);
  for (std::string entry; std::getline(lines, entry);) {
    EXPECT_EQ(entry.size(), kLineLength - 1) << entry;
    if (entry.empty() || entry[0] != tag) continue;
    numbers.push_back(std::stoull(entry.substr(1)));
  }
  return numbers;
}

TEST(LogWriterTest, RefusesBadArgumentsWithTheUsage) {
  TempDir dir;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{}, "expected 3 arguments, got 0"},
      {{"a.log", "100"}, "expected 3 arguments, got 2"},
      {{"", "100", "1"}, "the file must not be empty"},
      {{"a.log", "0", "1"}, "maxFileBytes must be a whole number from 1 to 2^40: 0"},
      {{"a.log", "10k", "1"}, "maxFileBytes must be a whole number from 1 to 2^40: 10k"},
      {{"a.log", "-5", "1"}, "maxFileBytes must be a whole number from 1 to 2^40: -5"},
      {{"a.log", "100", "101"}, "keptFiles must be a whole number from 0 to 100: 101"},
  };
  for (const auto& [arguments, why] : cases) {
    std::vector<std::string> command{CAIRNFIELD_AGENT_PATH, "--log-writer"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const fs::path output = dir / "output";
    fs::remove(output);
    EXPECT_EQ(testing::runToEnd(command, {}, output, std::chrono::seconds(30)), 2) << why;
    EXPECT_EQ(testing::readFile(output),
              "cairnfield-agent --log-writer: " + why +
                  "\nusage: cairnfield-agent --log-writer <file> <maxFileBytes> <keptFiles>\n");
  }
}

TEST(LogWriterTest, RotationKeepsTheNewestLinesWithinTheBoundAndTheEndOfInputEndsIt) {
  TempDir dir;
  const fs::path file = dir / "app.log";
  constexpr std::uint64_t kMax = 100'000;
  constexpr int kKept = 2;
  constexpr std::uint64_t kLines = 40'000;  // 640 kB, six times what is kept
  LogWriterProcess writer(CAIRNFIELD_AGENT_PATH, file, kMax, kKept);
  feed(writer, 'a', 1, kLines / 2);
  // The stop signals are not the writer's: it goes on and writes everything.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::kill(writer.pid(), signal);
  feed(writer, 'a', kLines / 2 + 1, kLines);
  writer.closeInput();
  ASSERT_EQ(writer.wait(kEndLimit), 0);

  const std::vector<fs::path> kept = keptLogFiles(file);
  ASSERT_EQ(kept, (std::vector<fs::path>{dir / "app.log.2", dir / "app.log.1", file}));
  for (const fs::path& path : kept) EXPECT_LE(fs::file_size(path), kMax) << path;
  const std::vector<std::uint64_t> numbers = numbersOf(keptText(file), 'a');
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), kLines);
  // A run of the newest lines, without a gap, as many as the two older files and the file hold: a
  // file is rotated once the next chunk would take it beyond its size.
  for (std::size_t index = 1; index < numbers.size(); ++index) ASSERT_EQ(numbers[index], numbers[index - 1] + 1);
  EXPECT_GT(numbers.size() * kLineLength, 2 * (kMax - kLogChunk));
}

TEST(LogWriterTest, TwoWritersRotatingOneFileLoseNoLineAndStayWithinTheBound) {
  TempDir dir;
  const fs::path file = dir / "app.log";
  constexpr std::uint64_t kMax = 150'000;
  constexpr int kKept = 30;                 // room for everything: no line leaves at the oldest end
  constexpr std::uint64_t kLines = 60'000;  // 960 kB per writer
  LogWriterProcess first(CAIRNFIELD_AGENT_PATH, file, kMax, kKept);
  LogWriterProcess second(CAIRNFIELD_AGENT_PATH, file, kMax, kKept);
  std::thread other([&] { feed(second, 'b', 1, kLines); });
  feed(first, 'a', 1, kLines);
  other.join();
  first.closeInput();
  second.closeInput();
  ASSERT_EQ(first.wait(kEndLimit), 0);
  ASSERT_EQ(second.wait(kEndLimit), 0);

  // Each writer looks at the size before it writes: the other may have added its chunk meanwhile.
  for (const fs::path& path : keptLogFiles(file)) EXPECT_LE(fs::file_size(path), kMax + kLogChunk) << path;
  const std::string text = keptText(file);
  for (const char tag : {'a', 'b'}) {
    const std::vector<std::uint64_t> numbers = numbersOf(text, tag);
    ASSERT_EQ(numbers.size(), kLines) << tag;
    for (std::size_t index = 0; index < numbers.size(); ++index) ASSERT_EQ(numbers[index], index + 1) << tag;
  }
  EXPECT_TRUE(fs::exists(logLockPath(file)));
}

// A file system of its own, 1 MiB, in the test's private mount namespace.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

  // Takes every free block with one file.
  void fill() {
    std::FILE* filler = std::fopen((dir_ / "filler").c_str(), "w");
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
    }
    std::fclose(filler);
  }
  void free() { fs::remove(dir_ / "filler"); }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

TEST(LogWriterTest, AFullFileSystemDropsOutputButTheWriterReadsOnAndSaysSoOnceItWritesAgain) {
  TempDir dir;
  SmallFileSystem small(dir / "small");
  if (!small.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  small.fill();
  const fs::path file = dir / "small" / "app.log";
  LogWriterProcess writer(CAIRNFIELD_AGENT_PATH, file, 10 * 1024 * 1024, 1);
  // Four times what the pipe holds: the writer must go on reading what it cannot write.
  feed(writer, 'a', 1, 4 * 65536);
  small.free();
  // What was read before the space came back may still be dropped; a mark tells when it is written.
  const std::string mark = line('z', 1);
  const auto giveUpAt = std::chrono::steady_clock::now() + kEndLimit;
  while (testing::readFile(file).find(mark) == std::string::npos && std::chrono::steady_clock::now() < giveUpAt) {
    writer.write(mark);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  writer.closeInput();
  ASSERT_EQ(writer.wait(kEndLimit), 0);

  const std::string text = testing::readFile(file);
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\[cairnfield\] [1-9][0-9]* bytes of output dropped: )"
                                                 R"(No space left on device\n)")))
      << text.substr(0, 400);
  EXPECT_THAT(text, HasSubstr(mark));
}

TEST(LogPipeTest, AWriterCarriesItsOwnTagEndsWithItsInputAndIsEndedWhenSomethingKeepsItsPipe) {
  TempDir dir;
  boost::asio::io_context loop;
  LogBound bound;
  bound.writer = CAIRNFIELD_AGENT_PATH;
  bound.limits = {1000, 1};
  bound.owner = "project-with-a-log";
  const fs::path file = dir / "app.log";

  LogPipe pipe(loop.get_executor(), file, bound);
  exec::RunOptions options;
  options.output = exec::RunOptions::Output::descriptor;
  options.outputDescriptor = pipe.writeEnd();
  std::vector<std::string> arguments{"-c", "echo out; echo err >&2"};
  testing::runTask(loop, exec::run("/bin/sh", arguments, options), std::chrono::seconds(20));
  ASSERT_TRUE(testing::runUntil(
      loop, [] { return !scanLogWriters("project-with-a-log").empty(); }, std::chrono::seconds(10)));
  const auto environ = readProcFile("/proc/" + std::to_string(pipe.writerPid()) + "/environ");
  ASSERT_TRUE(environ);
  EXPECT_EQ(tagFromEnviron(*environ, kLogOwnerTag), "project-with-a-log");
  EXPECT_EQ(projectTagFromEnviron(*environ), std::nullopt) << "a scan for applications never finds a writer";
  EXPECT_THAT(scanLogWriters("project-with-a-log"), ElementsAre(pipe.writerPid()));
  EXPECT_TRUE(testing::runTask(loop, pipe.finish(std::chrono::seconds(10)), std::chrono::seconds(20)));
  EXPECT_EQ(testing::readFile(file), "out\nerr\n");
  EXPECT_THAT(scanLogWriters("project-with-a-log"), IsEmpty());

  // A process that the program left behind keeps the pipe and so the writer: it is ended after the grace.
  LogPipe kept(loop.get_executor(), file, bound);
  exec::RunOptions detached;
  detached.output = exec::RunOptions::Output::descriptor;
  detached.outputDescriptor = kept.writeEnd();
  const pid_t sleeper = exec::startDetached(loop.get_executor(), "sleep", {"600"}, detached);
  kept.closeWriteEnd();
  // The kernel shows a new program's environment a moment after its start has returned.
  ASSERT_TRUE(testing::runUntil(
      loop, [] { return !scanLogWriters("project-with-a-log").empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(testing::runTask(loop, endLogWriters("project-with-a-log", std::chrono::milliseconds(300)),
                             std::chrono::seconds(30)),
            1u);
  EXPECT_THAT(scanLogWriters("project-with-a-log"), IsEmpty());
  ::kill(sleeper, SIGKILL);
  testing::runUntil(
      loop, [] { return false; }, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace cairnfield::processes
