// Process supervision against the bare system calls, on this machine's process table and with
// 1,000 extra processes running:
// - killTrees on a process that ends on SIGTERM (from the request until it is seen gone), and
//   its floor, kill followed by a blocking waitpid;
// - the /proc scan for tagged processes, and its floor, reading every process's environ file.

#include "agent/host/processes/kill_trees.hpp"
#include "agent/host/processes/process_scan.hpp"
#include "bench/bench_main.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace processes = cairnfield::processes;

// The tagged processes among the extra ones.
constexpr int kTagged = 5;

pid_t spawnSleep(char** environment) {
  char program[] = "/bin/sleep";
  char duration[] = "600";
  char* const argv[] = {program, duration, nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environment) != 0) throw std::runtime_error("posix_spawn");
  return pid;
}

void endProcess(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Extra sleeping processes, the first kTagged of them tagged with a project id; grown on demand
// and ended when the benchmarks are done.
class ExtraProcesses {
 public:
  ~ExtraProcesses() {
    for (pid_t pid : pids_) endProcess(pid);
  }

  void ensure(std::size_t count) {
    std::string tag = std::string(processes::kProjectTag) + "=bench-project";
    char* tagged[] = {tag.data(), nullptr};
    char* untagged[] = {nullptr};
    while (pids_.size() < count) pids_.push_back(spawnSleep(pids_.size() < kTagged ? tagged : untagged));
  }

 private:
  std::vector<pid_t> pids_;
};

ExtraProcesses extra;

void killTreesOnTerminatingProcess(benchmark::State& state) {
  extra.ensure(static_cast<std::size_t>(state.range(0)));
  asio::io_context loop;
  for (auto _ : state) {
    char* environment[] = {nullptr};
    const pid_t pid = spawnSleep(environment);
    const auto start = std::chrono::steady_clock::now();
    std::exception_ptr failure;
    asio::co_spawn(loop, processes::killTrees({static_cast<int>(pid)}),
                   [&](std::exception_ptr error) { failure = error; });
    loop.run();
    loop.restart();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (failure) std::rethrow_exception(failure);
    ::waitpid(pid, nullptr, 0);
  }
}

void killAndWaitpidFloor(benchmark::State& state) {
  extra.ensure(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    char* environment[] = {nullptr};
    const pid_t pid = spawnSleep(environment);
    const auto start = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

void scanProcDirectory(benchmark::State& state) {
  extra.ensure(static_cast<std::size_t>(state.range(0)));
  std::size_t found = 0;
  for (auto _ : state) {
    const auto rows = processes::scanProcDirectory();
    found = 0;
    for (const auto& row : rows) found += row.projectIds.front() == "bench-project";
  }
  if (found != kTagged) state.SkipWithError("the scan missed tagged processes");
  state.counters["tagged"] = static_cast<double>(found);
}

void readEveryEnvironFloor(benchmark::State& state) {
  extra.ensure(static_cast<std::size_t>(state.range(0)));
  char buffer[65536];
  for (auto _ : state) {
    DIR* directory = ::opendir("/proc");
    std::size_t bytes = 0;
    while (const dirent* entry = ::readdir(directory)) {
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      const std::string path = std::string("/proc/") + entry->d_name + "/environ";
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;) bytes += static_cast<std::size_t>(count);
      ::close(fd);
    }
    ::closedir(directory);
    benchmark::DoNotOptimize(bytes);
  }
}

BENCHMARK(killTreesOnTerminatingProcess)
    ->Arg(0)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(killAndWaitpidFloor)->Arg(0)->Arg(1000)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(scanProcDirectory)->Arg(1000)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(readEveryEnvironFloor)->Arg(1000)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return cairnfield::bench::benchmarkMain(argc, argv); }
