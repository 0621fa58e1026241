// 1,000 sequential requestJson round trips to a loopback server, with their mean latency, beside
// its floor: the same request and reply exchanged with bare Beast calls, one connection each as
// the agent's client opens, against the same server.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>

#include "agent/http/request_json.hpp"
#include "bench/bench_main.hpp"
#include "tests/support/http_test_server.hpp"

namespace {

using namespace cairnfield;
namespace asio = boost::asio;

namespace beast = boost::beast;

constexpr int kRoundTrips = 1000;
constexpr const char* kPath = "/api/cli/heartbeat";
constexpr const char* kBody = R"({"arch":"x64","os":"linux"})";

// Runs `roundTrip(server)` kRoundTrips times against a fresh loopback server that answers the
// heartbeat, and reports the mean latency.
template <class RoundTrip>
void measure(benchmark::State& state, RoundTrip roundTrip) {
  for (auto _ : state) {
    asio::io_context loop;
    testing::HttpTestServer server(loop.get_executor());
    server.route("POST", kPath, testing::Reply::json(R"({"agentId":"a","projects":[]})"));
    auto done = asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<std::chrono::nanoseconds> {
          const auto start = std::chrono::steady_clock::now();
          for (int i = 0; i < kRoundTrips; ++i) co_await roundTrip(server);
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

void requestJsonRoundTrips(benchmark::State& state) {
  measure(state, [](testing::HttpTestServer& server) -> asio::awaitable<void> {
    RequestJsonOptions options;
    options.method = "POST";
    options.body = kBody;
    benchmark::DoNotOptimize(co_await requestJsonValue(server.url(kPath), options));
  });
}
BENCHMARK(requestJsonRoundTrips)->Unit(benchmark::kMillisecond)->Iterations(1);

// The floor: connect, write the same request, read the whole reply, close; nothing else.
void bareBeastRoundTrips(benchmark::State& state) {
  measure(state, [](testing::HttpTestServer& server) -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), server.port());
    beast::tcp_stream stream(executor);
    co_await stream.async_connect(endpoint, asio::use_awaitable);
    beast::http::request<beast::http::string_body> request(beast::http::verb::post, kPath, 11);
    request.set(beast::http::field::host, "127.0.0.1:" + std::to_string(server.port()));
    request.set(beast::http::field::content_type, "application/json");
    request.body() = kBody;
    request.prepare_payload();
    co_await beast::http::async_write(stream, request, asio::use_awaitable);
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> response;
    co_await beast::http::async_read(stream, buffer, response, asio::use_awaitable);
    benchmark::DoNotOptimize(response.body());
    boost::system::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  });
}
BENCHMARK(bareBeastRoundTrips)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return cairnfield::bench::benchmarkMain(argc, argv); }
