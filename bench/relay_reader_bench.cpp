// Inbound "ASR1" binary frames per second (3,200-byte payloads): the agent's whole read path
// (run_agent's connection on the program's own run time, one worker per hardware thread: socket,
// read loop, live-session registry) against a plain synchronous Beast reader of the same frames,
// in alternating rounds of one run, over ws and over wss (the relay's scheme; a test CA). The
// frames name no open session, so the registry parses each and drops it: the bare read path. A
// bare loopback peer sends them back to back; after each round of the node it sends one
// "inventory_request" and waits for the answer, which follows the last frame through the read
// loop. Per frame: allocations and CPU of the reading side (the pool's threads for the node, the
// reader's thread for the plain one) and of the sending peer.
#include "relay_bench_support.hpp"

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include <unistd.h>

#include "agent/agent.hpp"
#include "runtime/spawn.hpp"

namespace {

constexpr std::size_t kFrames = 50000;
constexpr std::size_t kPayload = 3200;
constexpr int kRounds = 6;
const std::string kId = "0badcafe-1234-4567-89ab-cdef01234567";

std::vector<std::string> make_frames() {
  std::vector<std::string> frames;
  for (std::uint32_t seq = 1; seq <= kFrames; ++seq) {
    std::string f = "ASR1" + kId;
    for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>((seq >> shift) & 0xff));
    f.append(kPayload, static_cast<char>(seq & 0x7f));
    frames.push_back(std::move(f));
  }
  return frames;
}

struct Figures {
  double frames_per_s = 0;
  double reader_allocs = 0;
  double reader_cpu_ns = 0;
  double peer_cpu_ns = 0;
};

template <class Ws>
void send_all(Ws& ws, const std::vector<std::string>& frames) {
  ws.binary(true);
  for (const auto& f : frames) ws.write(boost::asio::buffer(f));
}

template <class Ws>
struct Plain {
  bench::Listener<Ws> listener;
  boost::asio::io_context io;
  std::unique_ptr<Ws> client;
  std::optional<Ws> peer;
  Plain() {
    std::thread accepting([&] { peer.emplace(listener.accept()); });
    client = bench::connect_plain<Ws>(io, listener.port());
    accepting.join();
  }
  Figures round(const std::vector<std::string>& frames) {
    const auto a0 = bench::allocs(bench::kPlain);
    std::int64_t cpu = 0;
    const auto t0 = bench::wall_ns();
    std::thread reader([&] {
      bench::t_role = bench::kPlain;
      const auto c0 = bench::thread_cpu_ns();
      bench::beast::flat_buffer buffer;
      for (std::size_t i = 0; i < frames.size(); ++i) {
        client->read(buffer);
        buffer.clear();
      }
      cpu = bench::thread_cpu_ns() - c0;
    });
    const auto p0 = bench::thread_cpu_ns();
    send_all(*peer, frames);
    const auto p1 = bench::thread_cpu_ns();
    reader.join();
    const auto t1 = bench::wall_ns();
    Figures f;
    f.frames_per_s = frames.size() / ((t1 - t0) / 1e9);
    f.reader_allocs = double(bench::allocs(bench::kPlain) - a0) / frames.size();
    f.reader_cpu_ns = double(cpu) / frames.size();
    f.peer_cpu_ns = double(p1 - p0) / frames.size();
    return f;
  }
};

template <class Ws>
struct Node {
  bench::Listener<Ws> listener;
  std::filesystem::path dir;
  runtime::Runtime rt;  // as the program: one worker per hardware thread
  work_gate::DeviceWorkGate gate;
  runtime::WatchSender<bool> stop{false};
  runtime::JoinHandle<void> agent_task;
  std::optional<Ws> peer;
  Node() {
    dir = std::filesystem::temp_directory_path() / ("vesk-reader-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    deviceauth::TokenSet token;
    token.access_token = "tok";
    (void)deviceauth::save(dir / "auth.json", token);
    agent::AgentServices app;
    app.relay_host = "relay.example";
    if constexpr (bench::kSecure<Ws>) app.relay_trust_pem = bench::Tls::get().ca.cert_pem();
    app.inventory = [](std::vector<std::string>) -> runtime::Task<agent::Inventory> { co_return agent::Inventory{}; };
    agent::NodeConfig config{listener.url(), dir / "auth.json", "bench", "bench-device", {}};
    agent_task = runtime::spawn(rt.executor(), agent::run_agent(app, config, stop.subscribe(), gate));
    peer.emplace(listener.accept());
    // The hello comes first.
    bench::beast::flat_buffer buffer;
    peer->read(buffer);
  }
  ~Node() {
    stop.send(true);
    agent_task.wait_blocking();
    std::filesystem::remove_all(dir);
  }
  // Sends the frames, then an inventory request, and waits for its answer.
  Figures round(const std::vector<std::string>& frames) {
    const auto a0 = bench::allocs(bench::kPool);
    const auto proc0 = bench::process_cpu_ns();
    const auto main0 = bench::thread_cpu_ns();
    const auto t0 = bench::wall_ns();
    send_all(*peer, frames);
    const auto main1 = bench::thread_cpu_ns();
    peer->text(true);
    peer->write(boost::asio::buffer(std::string(R"({"type":"inventory_request"})")));
    bench::beast::flat_buffer buffer;
    for (;;) {
      peer->read(buffer);
      const std::string text = bench::beast::buffers_to_string(buffer.data());
      buffer.clear();
      if (text.find("inventory_update") != std::string::npos) break;
    }
    const auto t1 = bench::wall_ns();
    const auto proc1 = bench::process_cpu_ns();
    const auto main2 = bench::thread_cpu_ns();
    Figures f;
    f.frames_per_s = frames.size() / ((t1 - t0) / 1e9);
    f.reader_allocs = double(bench::allocs(bench::kPool) - a0) / frames.size();
    f.reader_cpu_ns = double((proc1 - proc0) - (main2 - main0)) / frames.size();
    f.peer_cpu_ns = double(main1 - main0) / frames.size();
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
void run(const char* scheme, const std::vector<std::string>& frames, unsigned workers) {
  std::printf("\n%s: %zu ASR1 frames of %zu bytes per round, %d alternating rounds; node on %u workers\n", scheme,
              kFrames, frames[0].size(), kRounds, workers);
  std::printf("%-6s %-26s %12s %10s %10s %10s\n", "round", "reader", "frames/s", "allocs/f", "cpu ns/f", "peer ns/f");
  Plain<Ws> plain;
  Node<Ws> node;
  (void)plain.round(frames);
  (void)node.round(frames);
  std::vector<double> ratios, node_allocs, node_cpu, plain_cpu;
  for (int r = 1; r <= kRounds; ++r) {
    Figures p, n;
    if (r % 2 == 1) {
      p = plain.round(frames);
      n = node.round(frames);
    } else {
      n = node.round(frames);
      p = plain.round(frames);
    }
    std::printf("%-6d %-26s %12.0f %10.2f %10.0f %10.0f\n", r, "plain sync Beast reader", p.frames_per_s,
                p.reader_allocs, p.reader_cpu_ns, p.peer_cpu_ns);
    std::printf("%-6d %-26s %12.0f %10.2f %10.0f %10.0f\n", r, "node read loop", n.frames_per_s, n.reader_allocs,
                n.reader_cpu_ns, n.peer_cpu_ns);
    ratios.push_back(n.frames_per_s / p.frames_per_s);
    node_allocs.push_back(n.reader_allocs);
    node_cpu.push_back(n.reader_cpu_ns);
    plain_cpu.push_back(p.reader_cpu_ns);
  }
  std::printf(
      "%s: ratio node/plain min/median/max %s; reader CPU/frame node %s ns, plain %s ns; node allocs/frame %s\n",
      scheme, spread(ratios, "%.2f/%.2f/%.2f").c_str(), spread(node_cpu, "%.0f/%.0f/%.0f").c_str(),
      spread(plain_cpu, "%.0f/%.0f/%.0f").c_str(), spread(node_allocs, "%.2f/%.2f/%.2f").c_str());
  std::fflush(stdout);
}

}  // namespace

// relay_reader_bench [ws] [wss]   (both when none is named)
int main(int argc, char** argv) {
  bench::t_role = bench::kMain;
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  const auto frames = make_frames();
  if (bench::wants(argc, argv, "ws")) run<bench::PlainWs>("ws", frames, workers);
  if (bench::wants(argc, argv, "wss")) run<bench::TlsWs>("wss", frames, workers);
  return 0;
}
