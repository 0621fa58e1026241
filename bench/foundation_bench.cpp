// A heartbeat reply of 1,000 projects: bare JSON parsing (the floor), parsing plus validation,
// and storing it through the assignments store when nothing changed (no disk access).

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>

#include "agent/log/console.hpp"
#include "agent/records/heartbeat_records.hpp"
#include "agent/state/assignments_store.hpp"
#include "bench/bench_main.hpp"
#include "tests/support/sample_records.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace cairnfield;

const std::string& replyText() {
  static const std::string text = testing::sampleHeartbeatReplyJson(1000).dump();
  return text;
}

void parseOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(replyText()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(replyText().size()));
}
BENCHMARK(parseOnly)->Unit(benchmark::kMillisecond);

void parseAndValidate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(records::HeartbeatReply::validate(Json::parse(replyText())));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(replyText().size()));
}
BENCHMARK(parseAndValidate)->Unit(benchmark::kMillisecond);

// An assignments store in a fresh home that already holds the reply; its file is then removed,
// so that any later write shows as the file coming back.
struct StoredReply {
  testing::TempDir home;
  boost::asio::io_context loop;
  log::Console console{loop, plainStyle()};
  StatePaths paths{home.path()};
  AssignmentsStore store{paths, log::createLogger(console, "cairnfield")};
  records::HeartbeatReply reply = records::HeartbeatReply::validate(Json::parse(replyText()));

  StoredReply() {
    store.updateAll(reply);
    std::filesystem::remove(paths.assignmentsFile());
  }
  static log::ConsoleStyle plainStyle() {
    log::ConsoleStyle style;
    style.plain = true;
    return style;
  }
  int fileWrites() const { return std::filesystem::exists(paths.assignmentsFile()) ? 1 : 0; }
};

// The heartbeat's path: parse, validate and store an unchanged assignment list.
void heartbeatUnchanged(benchmark::State& state) {
  StoredReply stored;
  for (auto _ : state) {
    benchmark::DoNotOptimize(stored.store.updateAll(records::HeartbeatReply::validate(Json::parse(replyText()))));
  }
  state.counters["fileWrites"] = stored.fileWrites();
}
BENCHMARK(heartbeatUnchanged)->Unit(benchmark::kMillisecond);

// The equality short-cut alone, on an already validated reply.
void updateAllUnchanged(benchmark::State& state) {
  StoredReply stored;
  for (auto _ : state) benchmark::DoNotOptimize(stored.store.updateAll(stored.reply));
  state.counters["fileWrites"] = stored.fileWrites();
}
BENCHMARK(updateAllUnchanged)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return cairnfield::bench::benchmarkMain(argc, argv); }
