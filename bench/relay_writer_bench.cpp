// Frames per second from the agent's outbound queue through its writer task to the fake relay,
// next to a plain Beast client that writes the same frames straight to the same relay. The ratio
// (queue+writer / plain) is printed at the end. The queue and writer run on the program's own
// run time, with its worker count (one per hardware thread).
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>


#include <algorithm>
#include <thread>

#include "agent/agent.hpp"
#include "runtime/spawn.hpp"
#include "support/relay_fake.hpp"

namespace {

constexpr int kFrames = 2000;

std::string sample_frame() {
  return R"({"type":"progress","job_id":"job-0123456789abcdef","lease_id":"lease-42","step":17,"total_steps":30})";
}

runtime::Task<runtime::websocket::ConnectResult> open(std::string url) {
  runtime::websocket::ConnectOptions options;
  options.url = std::move(url);
  co_return co_await runtime::websocket::connect(std::move(options));
}

void wait_frames(test_support::RelayFake& relay, std::size_t n, benchmark::State& state) {
  if (!relay.wait_for_frames(0, n, std::chrono::seconds(60))) state.SkipWithError("relay did not receive the frames");
}


void BM_PlainBeastClient(benchmark::State& state) {
  namespace beast = boost::beast;
  test_support::RelayFake relay;
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  beast::websocket::stream<boost::asio::ip::tcp::socket> ws(io);
  boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(relay.port())));
  ws.handshake("127.0.0.1", "/relay");
  ws.text(true);
  const std::string frame = sample_frame();
  std::size_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kFrames; ++i) ws.write(boost::asio::buffer(frame));
    sent += kFrames;
    wait_frames(relay, sent, state);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
}

void BM_OutboundQueueAndWriter(benchmark::State& state) {
  test_support::RelayFake relay;
  runtime::Runtime rt;  // as the program: one worker per hardware thread
  auto conn = rt.block_on(open(relay.url()));
  if (!conn) {
    state.SkipWithError(conn.error().error.message().c_str());
    return;
  }
  auto [tx, rx] = runtime::unbounded_queue<agent::Frame>();
  auto socket_ex = conn->writer.executor();
  auto writer = runtime::spawn(socket_ex, agent::write_outbound(std::move(conn->writer), std::move(rx)));
  const std::string frame = sample_frame();
  std::size_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kFrames; ++i) tx.send(agent::Frame::text(frame));
    sent += kFrames;
    wait_frames(relay, sent, state);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  state.SetLabel(std::to_string(std::max(2u, std::thread::hardware_concurrency())) + " workers");
  { auto drop = std::move(tx); }
  writer.wait_blocking();
}

}  // namespace

BENCHMARK(BM_PlainBeastClient)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OutboundQueueAndWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

// A reporter that adds the ratio of the two rates at the end of the run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("frames_per_s");
      if (it == r.counters.end()) continue;
      if (r.benchmark_name().find("Plain") != std::string::npos) plain_ = it->second.value;
      else ours_ = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (plain_ > 0 && ours_ > 0)
      std::printf("outbound queue + writer vs plain Beast client: %.0f vs %.0f frames/s, ratio %.2f\n", ours_, plain_,
                  ours_ / plain_);
  }

private:
  double plain_ = 0;
  double ours_ = 0;
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
