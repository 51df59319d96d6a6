// Outbound frames per second: the agent's outbound queue and writer task (on the program's own run
// time, one worker per hardware thread) against a plain synchronous Beast client writing the same
// frames, in alternating rounds of one run. Both write to a bare loopback peer (a synchronous Beast
// reader that only counts frames). Per frame: allocations and CPU of the writing side (the pool's
// threads for the node, the client's thread for the plain one), of the producer that queues the
// frames, and of the peer.
#include "relay_bench_support.hpp"

#include <boost/asio/connect.hpp>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "runtime/spawn.hpp"

namespace {

constexpr std::size_t kFrames = 50000;
constexpr int kRounds = 5;

std::string sample_frame() {
  return R"({"type":"progress","job_id":"job-0123456789abcdef","lease_id":"lease-42","step":17,"total_steps":30})";
}

// A peer that reads and counts frames; it notes its own CPU time whenever the count reaches the
// target of the round.
class CountingPeer {
public:
  CountingPeer() {
    thread_ = std::thread([this] {
      bench::t_role = bench::kPeer;
      auto ws = listener_.accept();
      bench::beast::flat_buffer buffer;
      boost::system::error_code ec;
      for (;;) {
        ws.read(buffer, ec);
        if (ec) break;
        buffer.clear();
        const auto n = count_.fetch_add(1, std::memory_order_release) + 1;
        if (n == target_.load(std::memory_order_acquire)) cpu_.store(bench::thread_cpu_ns(), std::memory_order_release);
      }
    });
  }
  ~CountingPeer() { thread_.join(); }
  std::string url() const { return listener_.url(); }
  unsigned short port() const { return listener_.port(); }
  std::uint64_t count() const { return count_.load(std::memory_order_acquire); }
  void set_target(std::uint64_t t) { target_.store(t, std::memory_order_release); }
  std::int64_t cpu_at_target() const { return cpu_.load(std::memory_order_acquire); }
  void wait_for(std::uint64_t n) const {
    while (count() < n) std::this_thread::yield();
  }

private:
  bench::Listener listener_;
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> target_{0};
  std::atomic<std::int64_t> cpu_{0};
  std::thread thread_;
};

struct Figures {
  double frames_per_s = 0;
  double writer_allocs = 0, producer_allocs = 0;
  double writer_cpu_ns = 0, producer_cpu_ns = 0, peer_cpu_ns = 0;
};

struct Plain {
  CountingPeer peer;
  boost::asio::io_context io;
  bench::beast::websocket::stream<bench::tcp::socket> ws{io};
  std::uint64_t sent = 0;
  std::int64_t peer_cpu = 0;
  Plain() {
    bench::tcp::resolver resolver(io);
    boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(peer.port())));
    ws.handshake("127.0.0.1", "/relay");
    ws.text(true);
  }
  ~Plain() {
    boost::system::error_code ec;
    ws.next_layer().close(ec);
  }
  Figures round(const std::string& frame) {
    sent += kFrames;
    peer.set_target(sent);
    const auto a0 = bench::allocs(bench::kPlain);
    std::int64_t cpu0 = 0;
    const auto t0 = bench::wall_ns();
    std::thread writer([&] {
      bench::t_role = bench::kPlain;
      cpu0 = bench::thread_cpu_ns();
      for (std::size_t i = 0; i < kFrames; ++i) ws.write(boost::asio::buffer(frame));
      cpu0 = bench::thread_cpu_ns() - cpu0;
    });
    writer.join();
    peer.wait_for(sent);
    const auto t1 = bench::wall_ns();
    Figures f;
    f.frames_per_s = kFrames / ((t1 - t0) / 1e9);
    f.writer_allocs = double(bench::allocs(bench::kPlain) - a0) / kFrames;
    f.writer_cpu_ns = double(cpu0) / kFrames;
    const auto pc = peer.cpu_at_target();
    f.peer_cpu_ns = double(pc - peer_cpu) / kFrames;
    peer_cpu = pc;
    return f;
  }
};

runtime::Task<runtime::websocket::ConnectResult> open(std::string url) {
  runtime::websocket::ConnectOptions options;
  options.url = std::move(url);
  co_return co_await runtime::websocket::connect(std::move(options));
}

struct Node {
  CountingPeer peer;
  runtime::Runtime rt;  // as the program: one worker per hardware thread
  std::optional<agent::OutboundSender> tx;
  runtime::JoinHandle<void> writer;
  std::uint64_t sent = 0;
  std::int64_t peer_cpu = 0;
  Node() {
    auto conn = rt.block_on(open(peer.url()));
    if (!conn) {
      std::fprintf(stderr, "connect failed: %s\n", conn.error().error.message().c_str());
      std::exit(1);
    }
    auto [q_tx, q_rx] = runtime::unbounded_queue<agent::Frame>();
    tx.emplace(std::move(q_tx));
    auto strand = conn->writer.strand();
    writer = runtime::spawn_on_strand(strand, agent::write_outbound(std::move(conn->writer), std::move(q_rx)));
  }
  ~Node() {
    tx.reset();
    writer.wait_blocking();
  }
  Figures round(const std::string& frame) {
    sent += kFrames;
    peer.set_target(sent);
    const auto pool_a0 = bench::allocs(bench::kPool);
    const auto main_a0 = bench::allocs(bench::kMain);
    const auto proc0 = bench::process_cpu_ns();
    const auto main0 = bench::thread_cpu_ns();
    const auto t0 = bench::wall_ns();
    for (std::size_t i = 0; i < kFrames; ++i) tx->send(agent::Frame::text(frame));
    const auto main1 = bench::thread_cpu_ns();
    peer.wait_for(sent);
    const auto t1 = bench::wall_ns();
    const auto proc1 = bench::process_cpu_ns();
    const auto main2 = bench::thread_cpu_ns();  // the wait spins: its CPU is not the writer's
    const auto pc = peer.cpu_at_target();
    Figures f;
    f.frames_per_s = kFrames / ((t1 - t0) / 1e9);
    f.writer_allocs = double(bench::allocs(bench::kPool) - pool_a0) / kFrames;
    f.producer_allocs = double(bench::allocs(bench::kMain) - main_a0) / kFrames;
    f.producer_cpu_ns = double(main1 - main0) / kFrames;
    f.peer_cpu_ns = double(pc - peer_cpu) / kFrames;
    f.writer_cpu_ns = double((proc1 - proc0) - (main2 - main0) - (pc - peer_cpu)) / kFrames;
    peer_cpu = pc;
    return f;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  bench::t_role = bench::kMain;
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  const std::string frame = sample_frame();
  std::printf("outbound: %zu text frames of %zu bytes per round, %d alternating rounds; node on %u workers\n", kFrames,
              frame.size(), kRounds, workers);
  std::printf("%-6s %-22s %12s %10s %10s %10s %10s %10s\n", "round", "writer", "frames/s", "allocs/f", "cpu ns/f",
              "prod al/f", "prod ns/f", "peer ns/f");
  Plain plain;
  Node node;
  // One warm-up round each (connection buffers, allocator caches).
  (void)plain.round(frame);
  (void)node.round(frame);
  std::vector<double> ratios, plain_rates, node_rates, node_allocs, node_cpu, plain_cpu;
  for (int r = 1; r <= kRounds; ++r) {
    const Figures p = plain.round(frame);
    const Figures n = node.round(frame);
    std::printf("%-6d %-22s %12.0f %10.2f %10.0f %10s %10s %10.0f\n", r, "plain sync Beast", p.frames_per_s,
                p.writer_allocs, p.writer_cpu_ns, "-", "-", p.peer_cpu_ns);
    std::printf("%-6d %-22s %12.0f %10.2f %10.0f %10.2f %10.0f %10.0f\n", r, "node queue + writer", n.frames_per_s,
                n.writer_allocs, n.writer_cpu_ns, n.producer_allocs, n.producer_cpu_ns, n.peer_cpu_ns);
    ratios.push_back(n.frames_per_s / p.frames_per_s);
    plain_rates.push_back(p.frames_per_s);
    node_rates.push_back(n.frames_per_s);
    node_allocs.push_back(n.writer_allocs);
    node_cpu.push_back(n.writer_cpu_ns);
    plain_cpu.push_back(p.writer_cpu_ns);
  }
  std::printf(
      "median: node %.0f vs plain %.0f frames/s, ratio %.2f (rounds %.2f..%.2f); writer allocs/frame %.2f; "
      "writer CPU/frame %.0f ns vs plain %.0f ns\n",
      median(node_rates), median(plain_rates), median(ratios), *std::min_element(ratios.begin(), ratios.end()),
      *std::max_element(ratios.begin(), ratios.end()), median(node_allocs), median(node_cpu), median(plain_cpu));
  return 0;
}
