#pragma once
// The run of a benchmark executable with Google Benchmark's own flags, whose exit status says whether every
// benchmark measured: one that could not (its set-up failed, it skipped with an error, it threw) makes the run
// end with 1, so that a script or a person running the benchmarks cannot take a skipped line for a result.

#include <benchmark/benchmark.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace cairnfield::bench {

// Reads Google Benchmark's flags (and answers --help); false, with a message, when an argument is none of them.
inline bool initialize(int& argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  return !benchmark::ReportUnrecognizedArguments(argc, argv);
}

// The display reporter that the flags choose, which also keeps the runs that ended with an error.
class ErrorWatch : public benchmark::BenchmarkReporter {
 public:
  ErrorWatch() : display_(benchmark::CreateDefaultDisplayReporter()) {}

  bool ReportContext(const Context& context) override { return display_->ReportContext(context); }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) errors.push_back(run.benchmark_name() + ": " + run.error_message);
    }
    display_->ReportRuns(runs);
  }

  void Finalize() override { display_->Finalize(); }

  std::vector<std::string> errors;

 private:
  // The library's own, made once per process and never deleted.
  benchmark::BenchmarkReporter* display_;
};

// Prints why the benchmarks could not run and returns the exit status for it.
inline int setUpFailed(const std::exception& error) {
  std::cerr << "benchmark set-up failed: " << error.what() << std::endl;
  return 1;
}

// Runs the benchmarks that the flags select and shuts the library down; returns the process's exit status: 0 when
// every one measured, else 1 with the benchmarks that did not and why on standard error.
inline int runBenchmarks() {
  ErrorWatch watch;
  try {
    benchmark::RunSpecifiedBenchmarks(&watch);
  } catch (const std::exception& error) {
    // Caught here, the throwing benchmark's locals (servers, temporary directories, processes) are unwound.
    benchmark::Shutdown();
    std::cerr << "a benchmark failed: " << error.what() << std::endl;
    return 1;
  }
  benchmark::Shutdown();
  if (watch.errors.empty()) return 0;
  std::cerr << watch.errors.size() << " benchmark(s) could not measure:\n";
  for (const auto& error : watch.errors) std::cerr << "  " << error << "\n";
  return 1;
}

// The whole main of a benchmark executable without a set-up of its own.
inline int benchmarkMain(int argc, char** argv) {
  if (!initialize(argc, argv)) return 1;
  return runBenchmarks();
}

}  // namespace cairnfield::bench
