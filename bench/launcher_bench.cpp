// Start-up cost of packed launchers next to the programs they carry, and the launcher's unpack-and-verify
// throughput next to `gzip -dc | sha256sum` on the same compressed payload, all in one run:
//   productLauncherVersion   cairnfield --version
//   agentVersion             cairnfield-agent cairnfield-agent.bundle.json --version
//   nodeLauncher             a launcher packed with /usr/bin/node and a one-line bundle
//   node                     /usr/bin/node on the same bundle
//   standInLauncherVersion   a launcher packed with a copy of /usr/bin/ctest (11 MB, about the size of a
//                            statically linked agent) running `ctest <bundle> --version`
//   standInStoredLauncherVersion  the same with the runtime payload stored rather than compressed
//   standInVersion           the same command without the launcher
//   unpackAndVerify          gunzipToFile of that launcher's runtime payload (decompress, write, SHA-256)
//   gzipPipeSha256sum        gzip -dc payload.gz | sha256sum
// The executables are taken from the benchmark's own directory (the top of the build directory); the product
// pair is skipped until the agent exists.

#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_main.hpp"
#include "launcher/gunzip_to_file.hpp"
#include "launcher/payload_trailer.hpp"
#include "launcher/unpack_directory.hpp"
#include "tests/support/launched_program.hpp"

namespace {

namespace fs = std::filesystem;
using cairnfield::launcher::UnpackDirectory;
using cairnfield::testing::runToEnd;

const fs::path kNode = "/usr/bin/node";

fs::path buildDirectory() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// The Node.js launcher and its payload, made once per run in a private directory.
struct NodeSetup {
  fs::path work;
  fs::path bundle;
  fs::path launcher;
  fs::path payload;  // the launcher's runtime payload: one gzip member
  std::vector<std::uint8_t> compressed;

  NodeSetup() {
    std::string pattern = (fs::temp_directory_path() / "cairnfield-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    work = pattern;
    fs::create_directory(work / "tmp");
    bundle = work / "bundle.js";
    std::ofstream(bundle) << "process.exitCode = 0;\n";
    launcher = work / "node-launcher";
    if (runToEnd({(buildDirectory() / "cairnfield-pack").string(), "--runtime", kNode.string(), "--bundle",
                  bundle.string(), "--output", launcher.string()}) != 0) {
      throw std::runtime_error("cairnfield-pack failed");
    }
    std::ifstream stream(launcher, std::ios::binary);
    const std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(stream), {}};
    const auto table = cairnfield::launcher::decodePayloadTrailer(
        std::span(image).subspan(image.size() - cairnfield::launcher::kPayloadTrailerSize), image.size());
    compressed.assign(image.begin() + static_cast<std::ptrdiff_t>(table.runtime.offset),
                      image.begin() + static_cast<std::ptrdiff_t>(table.runtime.offset + table.runtime.length));
    payload = work / "node.gz";
    std::ofstream(payload, std::ios::binary)
        .write(reinterpret_cast<const char*>(compressed.data()), static_cast<std::streamsize>(compressed.size()));
    ::setenv("TMPDIR", (work / "tmp").c_str(), 1);
  }
  ~NodeSetup() {
    std::error_code ignored;
    fs::remove_all(work, ignored);
  }
};

NodeSetup& nodeSetup() {
  static NodeSetup setup;
  return setup;
}

void startUp(benchmark::State& state, const std::vector<std::string>& command) {
  for (auto _ : state) {
    if (runToEnd(command) != 0) {
      state.SkipWithError(("failed: " + command.front()).c_str());
      return;
    }
  }
}

void productLauncherVersion(benchmark::State& state) {
  const fs::path product = buildDirectory() / "cairnfield";
  if (!fs::exists(product)) return state.SkipWithError("cairnfield is not built yet (it needs cairnfield-agent)");
  startUp(state, {product.string(), "--version"});
}

void agentVersion(benchmark::State& state) {
  const fs::path agent = buildDirectory() / "cairnfield-agent";
  if (!fs::exists(agent)) return state.SkipWithError("cairnfield-agent is not built yet");
  startUp(state, {agent.string(), (buildDirectory() / "cairnfield-agent.bundle.json").string(), "--version"});
}

void nodeLauncher(benchmark::State& state) { startUp(state, {nodeSetup().launcher.string()}); }

void node(benchmark::State& state) { startUp(state, {kNode.string(), nodeSetup().bundle.string()}); }

// Launchers packed with a copy of /usr/bin/ctest (11 MB: about the size of a statically linked agent), with the
// runtime payload compressed (level 6) and stored (level 0); made once per run. The copy itself is the baseline,
// as ctest finds its data relative to its own path.
struct StandInSetup {
  fs::path runtime;
  fs::path bundle;
  fs::path compressed;
  fs::path stored;

  StandInSetup() {
    NodeSetup& node = nodeSetup();  // for its directory and TMPDIR
    runtime = node.work / "ctest";
    fs::copy_file("/usr/bin/ctest", runtime);
    bundle = node.work / "settings.json";
    std::ofstream(bundle) << "{}\n";
    compressed = node.work / "ctest-launcher";
    stored = node.work / "ctest-launcher-stored";
    for (const auto& [output, level] : {std::pair{compressed, "6"}, std::pair{stored, "0"}}) {
      if (runToEnd({(buildDirectory() / "cairnfield-pack").string(), "--runtime", runtime.string(), "--bundle",
                    bundle.string(), "--output", output.string(), "--runtime-level", level}) != 0) {
        throw std::runtime_error("cairnfield-pack failed");
      }
    }
  }
};

StandInSetup& standIn() {
  static StandInSetup setup;
  return setup;
}

void standInLauncherVersion(benchmark::State& state) { startUp(state, {standIn().compressed.string(), "--version"}); }

void standInStoredLauncherVersion(benchmark::State& state) { startUp(state, {standIn().stored.string(), "--version"}); }

void standInVersion(benchmark::State& state) {
  startUp(state, {standIn().runtime.string(), standIn().bundle.string(), "--version"});
}

void unpackAndVerify(benchmark::State& state) {
  NodeSetup& setup = nodeSetup();
  std::size_t size = 0;
  for (auto _ : state) {
    UnpackDirectory directory((setup.work / "tmp").string());
    const auto started = std::chrono::steady_clock::now();
    const auto written = cairnfield::launcher::gunzipToFile(setup.compressed, directory, "node.exe", 0700);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    size = fs::file_size(written.path);
    benchmark::DoNotOptimize(written.digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void gzipPipeSha256sum(benchmark::State& state) {
  NodeSetup& setup = nodeSetup();
  startUp(state, {"/bin/sh", "-c", "gzip -dc \"$0\" | sha256sum", setup.payload.string()});
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(kNode)));
}

BENCHMARK(productLauncherVersion)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(agentVersion)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(nodeLauncher)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(node)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(standInLauncherVersion)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(standInStoredLauncherVersion)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(standInVersion)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(unpackAndVerify)->Iterations(10)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(gzipPipeSha256sum)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return cairnfield::bench::benchmarkMain(argc, argv); }
