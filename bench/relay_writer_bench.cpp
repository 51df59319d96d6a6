// Outbound frames per second: the agent's outbound queue and writer task (on the program's own run
// time, one worker per hardware thread) against a plain synchronous Beast client writing the same
// frames, in alternating rounds of one run, over ws and over wss (the relay's scheme; a test CA). Both write to a bare loopback peer (a synchronous Beast
// reader that only counts frames). Per frame: allocations and CPU of the writing side (the pool's
// threads for the node, the client's thread for the plain one), of the producer that queues the
// frames, and of the peer.
#include "relay_bench_support.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "runtime/spawn.hpp"

namespace {

constexpr std::size_t kFrames = 50000;
constexpr int kRounds = 6;

std::string sample_frame() {
  return R"({"type":"progress","job_id":"job-0123456789abcdef","lease_id":"lease-42","step":17,"total_steps":30})";
}

// A peer that reads and counts frames; it notes its own CPU time whenever the count reaches the
// target of the round.
template <class Ws>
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
  bench::Listener<Ws> listener_;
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

template <class Ws>
struct Plain {
  CountingPeer<Ws> peer;
  boost::asio::io_context io;
  std::unique_ptr<Ws> ws;
  std::uint64_t sent = 0;
  std::int64_t peer_cpu = 0;
  Plain() {
    ws = bench::connect_plain<Ws>(io, peer.port());
    ws->text(true);
  }
  ~Plain() {
    boost::system::error_code ec;
    bench::beast::get_lowest_layer(*ws).close(ec);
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
      for (std::size_t i = 0; i < kFrames; ++i) ws->write(boost::asio::buffer(frame));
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

runtime::Task<runtime::websocket::ConnectResult> open(std::string url, std::optional<std::string> trust) {
  runtime::websocket::ConnectOptions options;
  options.url = std::move(url);
  options.trust_pem = std::move(trust);
  co_return co_await runtime::websocket::connect(std::move(options));
}

template <class Ws>
struct Node {
  CountingPeer<Ws> peer;
  runtime::Runtime rt;  // as the program: one worker per hardware thread
  std::optional<agent::OutboundSender> tx;
  runtime::JoinHandle<void> writer;
  std::uint64_t sent = 0;
  std::int64_t peer_cpu = 0;
  Node() {
    std::optional<std::string> trust;
    if constexpr (bench::kSecure<Ws>) trust = bench::Tls::get().ca.cert_pem();
    auto conn = rt.block_on(open(peer.url(), std::move(trust)));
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

std::string spread(std::vector<double> v, const char* format) {
  std::sort(v.begin(), v.end());
  char buf[96];
  std::snprintf(buf, sizeof buf, format, v.front(), v[v.size() / 2], v.back());
  return buf;
}

// Alternating rounds, plain first in odd rounds and the node first in even ones.
template <class Ws>
void run(const char* scheme, const std::string& frame, unsigned workers) {
  std::printf("\n%s: %zu text frames of %zu bytes per round, %d alternating rounds; node on %u workers\n", scheme,
              kFrames, frame.size(), kRounds, workers);
  std::printf("%-6s %-22s %12s %10s %10s %10s %10s %10s\n", "round", "writer", "frames/s", "allocs/f", "cpu ns/f",
              "prod al/f", "prod ns/f", "peer ns/f");
  Plain<Ws> plain;
  Node<Ws> node;
  // One warm-up round each (connection buffers, allocator caches).
  (void)plain.round(frame);
  (void)node.round(frame);
  std::vector<double> ratios, node_allocs, node_cpu, plain_cpu;
  for (int r = 1; r <= kRounds; ++r) {
    Figures p, n;
    if (r % 2 == 1) {
      p = plain.round(frame);
      n = node.round(frame);
    } else {
      n = node.round(frame);
      p = plain.round(frame);
    }
    std::printf("%-6d %-22s %12.0f %10.2f %10.0f %10s %10s %10.0f\n", r, "plain sync Beast", p.frames_per_s,
                p.writer_allocs, p.writer_cpu_ns, "-", "-", p.peer_cpu_ns);
    std::printf("%-6d %-22s %12.0f %10.2f %10.0f %10.2f %10.0f %10.0f\n", r, "node queue + writer", n.frames_per_s,
                n.writer_allocs, n.writer_cpu_ns, n.producer_allocs, n.producer_cpu_ns, n.peer_cpu_ns);
    ratios.push_back(n.frames_per_s / p.frames_per_s);
    node_allocs.push_back(n.writer_allocs);
    node_cpu.push_back(n.writer_cpu_ns);
    plain_cpu.push_back(p.writer_cpu_ns);
  }
  std::printf(
      "%s: ratio node/plain min/median/max %s; writer CPU/frame node %s ns, plain %s ns; node allocs/frame %s\n",
      scheme, spread(ratios, "%.2f/%.2f/%.2f").c_str(), spread(node_cpu, "%.0f/%.0f/%.0f").c_str(),
      spread(plain_cpu, "%.0f/%.0f/%.0f").c_str(), spread(node_allocs, "%.2f/%.2f/%.2f").c_str());
  std::fflush(stdout);
}

}  // namespace

// relay_writer_bench [ws] [wss]   (both when none is named)
int main(int argc, char** argv) {
  bench::t_role = bench::kMain;
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  const std::string frame = sample_frame();
  if (bench::wants(argc, argv, "ws")) run<bench::PlainWs>("ws", frame, workers);
  if (bench::wants(argc, argv, "wss")) run<bench::TlsWs>("wss", frame, workers);
  return 0;
}
