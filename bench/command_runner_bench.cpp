// The command runner against the bare system calls: 500 runs of /bin/true each, once through
// the runner (pipes, pidfd watch, event loop) and once as posix_spawn followed by waitpid.

#include "agent/exec/command_runner.hpp"
#include "bench/bench_main.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>

namespace {

namespace asio = boost::asio;
namespace exec = cairnfield::exec;

void runnerTrue(benchmark::State& state) {
  asio::io_context loop;
  for (auto _ : state) {
    std::exception_ptr failure;
    asio::co_spawn(loop, exec::run("/bin/true", {}, {}),
                   [&](std::exception_ptr error, exec::RunResult) { failure = error; });
    loop.run();
    loop.restart();
    if (failure) std::rethrow_exception(failure);
  }
}

void posixSpawnTrue(benchmark::State& state) {
  char program[] = "/bin/true";
  char* const argv[] = {program, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) throw std::runtime_error("posix_spawn");
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || status != 0) throw std::runtime_error("waitpid");
  }
}

BENCHMARK(runnerTrue)->Iterations(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(posixSpawnTrue)->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return cairnfield::bench::benchmarkMain(argc, argv); }
