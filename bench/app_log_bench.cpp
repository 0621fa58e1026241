// What keeping an application's log bounded costs, side by side with appending to a file directly:
// - the output rate of a program writing 200 MB in 64 KiB writes as fast as it can, into a file opened
//   for appending, and through a pipe into the log writer (the built agent's `--log-writer`, with the
//   applications' limits: it rotates the file every 10 MiB), until the writer has written the last byte;
// - the memory one running application's log costs: the writer's RSS and PSS (smaps_rollup) while it
//   is idle and, at its largest, while it takes 100 MB.
// Rates are wall-clock medians of five runs.

#include "agent/host/processes/log_writer.hpp"
#include "bench/bench_main.hpp"
#include "tests/support/log_writer_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using cairnfield::testing::LogWriterProcess;
using cairnfield::testing::TempDir;

constexpr std::uint64_t kTotal = 200ull * 1000 * 1000;
const std::string kBlock(64 * 1024, 'x');

void directFile(benchmark::State& state) {
  TempDir dir;
  for (auto _ : state) {
    const fs::path file = dir / "app.log";
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    for (std::uint64_t written = 0; written < kTotal; written += kBlock.size()) {
      if (::write(fd, kBlock.data(), kBlock.size()) != static_cast<ssize_t>(kBlock.size())) {
        state.SkipWithError("a write failed");
        break;
      }
    }
    ::close(fd);
    state.PauseTiming();
    fs::remove(file);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void throughLogWriter(benchmark::State& state) {
  TempDir dir;
  const auto limits = cairnfield::processes::kAppLogLimits;
  for (auto _ : state) {
    const fs::path file = dir / "app.log";
    LogWriterProcess writer(CAIRNFIELD_AGENT_PATH, file, limits.maxFileBytes, limits.keptFiles);
    for (std::uint64_t written = 0; written < kTotal; written += kBlock.size()) writer.write(kBlock);
    writer.closeInput();
    if (writer.wait(std::chrono::minutes(1)) != 0) state.SkipWithError("the writer failed");
    state.PauseTiming();
    for (const fs::path& kept : cairnfield::processes::keptLogFiles(file)) fs::remove(kept);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

// Rss and Pss of the process in KiB, from its smaps_rollup.
std::pair<double, double> memoryOf(pid_t pid) {
  std::istringstream lines(cairnfield::testing::readFile("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  double rss = 0;
  double pss = 0;
  for (std::string name; lines >> name;) {
    if (name == "Rss:") lines >> rss;
    if (name == "Pss:") lines >> pss;
  }
  return {rss, pss};
}

void writerMemory(benchmark::State& state) {
  TempDir dir;
  const auto limits = cairnfield::processes::kAppLogLimits;
  for (auto _ : state) {
    LogWriterProcess writer(CAIRNFIELD_AGENT_PATH, dir / "app.log", limits.maxFileBytes, limits.keptFiles);
    writer.write("started\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto [idleRss, idlePss] = memoryOf(writer.pid());
    double loadedRss = 0;
    double loadedPss = 0;
    for (int megabyte = 0; megabyte < 100; ++megabyte) {
      for (int block = 0; block < 16; ++block) writer.write(kBlock);
      const auto [rss, pss] = memoryOf(writer.pid());
      loadedRss = std::max(loadedRss, rss);
      loadedPss = std::max(loadedPss, pss);
    }
    writer.closeInput();
    writer.wait(std::chrono::minutes(1));
    state.counters["idle_rss_KiB"] = idleRss;
    state.counters["idle_pss_KiB"] = idlePss;
    state.counters["loaded_rss_KiB"] = loadedRss;
    state.counters["loaded_pss_KiB"] = loadedPss;
  }
}

}  // namespace

BENCHMARK(directFile)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(throughLogWriter)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(writerMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return cairnfield::bench::benchmarkMain(argc, argv); }
