// 1,000 sequential requestJson round trips to a loopback server, with their mean latency.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>

#include "agent/http/request_json.hpp"
#include "tests/support/http_test_server.hpp"

namespace {

using namespace cairnfield;
namespace asio = boost::asio;

void requestJsonRoundTrips(benchmark::State& state) {
  constexpr int kRoundTrips = 1000;
  for (auto _ : state) {
    asio::io_context loop;
    testing::HttpTestServer server(loop.get_executor());
    server.route("POST", "/api/cli/heartbeat", testing::Reply::json(R"({"agentId":"a","projects":[]})"));
    const auto url = server.url("/api/cli/heartbeat");
    auto done = asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<std::chrono::nanoseconds> {
          const auto start = std::chrono::steady_clock::now();
          for (int i = 0; i < kRoundTrips; ++i) {
            RequestJsonOptions options;
            options.method = "POST";
            options.body = R"({"arch":"x64","os":"linux"})";
            benchmark::DoNotOptimize(co_await requestJsonValue(url, options));
          }
          const auto elapsed = std::chrono::steady_clock::now() - start;
          server.stop();
          co_return elapsed;
        },
        asio::use_future);
    loop.run();
    const auto elapsed = done.get();
    state.counters["meanLatencyUs"] =
        std::chrono::duration<double, std::micro>(elapsed).count() / static_cast<double>(kRoundTrips);
  }
}
BENCHMARK(requestJsonRoundTrips)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
