// Live audio ingest: "ASR1" frames of 3200-byte payloads (100 ms each) sent by the fake relay over
// its socket, through the agent's read loop, the session registry and the engine writer, to the
// standard input of a pass-through engine; next to a plain synchronous Beast reader that takes
// the same frames from the same relay and writes their payloads straight to the same kind of
// engine, in one run. Printed: audio speed against real time, frame-to-stdin latency (p50, p99)
// and resident memory at the start and the end of a 10-minute stream, for alternating pairs of
// node and plain runs at each rate, with the spread of the repeats (the machine is shared).
//
// The engine is this program itself, started as "speech transcribe - --stream ...": it stamps the
// arrival of every 3200-byte block (the monotonic clock is shared between processes) and writes
// the stamps to $LIVE_BENCH_ARRIVALS at the end of its input.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "runtime/spawn.hpp"
#include "zivodov/engine.hpp"
#include "support/relay_fake.hpp"

// Times the same paced frames through two receivers and pairs every send stamp with an engine
// arrival stamp by position. main checks for the engine role first; otherwise it calls run_node
// and run_plain one after the other, which both fill a Result by way of send_paced and latencies,
// and print and Spread turn that into text. The engine hands its stamps back through a file named
// in the process-wide environment, so a run sets the variable before its engine starts and reads
// the file only after the final text (run_node) or waitpid (run_plain).
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kPayload = 3200;
// The 36 characters count: with the 4-byte tag and the 4-byte sequence number they make the
// 44-byte header that run_plain skips.
const std::string kId = "0badcafe-1234-4567-89ab-cdef01234567";

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int run_engine() {
  std::printf("{\"protocol\":1,\"type\":\"ready\",\"sampleRate\":16000,\"inputFormat\":\"pcm-s16le\"}\n");
  std::fflush(stdout);
  std::vector<std::int64_t> stamps;
  stamps.reserve(1 << 16);
  std::vector<char> buf(1 << 16);
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(0, buf.data(), buf.size());
    if (n <= 0) break;
    const std::int64_t t = now_ns();
    const std::size_t before = total / kPayload;
    total += static_cast<std::size_t>(n);
    // One stamp per block completed by this read, wherever the pipe splits the data. Reads of 5000
    // and then 1400 bytes bring total to 5000 and 6400, so each adds one stamp; a single read of
    // 6400 adds two equal ones.
    for (std::size_t i = before; i < total / kPayload; ++i) stamps.push_back(t);
  }
  if (const char* path = std::getenv("LIVE_BENCH_ARRIVALS")) {
    // The stream closes at the end of this block, before the final line is printed, so the stamps
    // are complete in the file by the time anyone sees that line.
    std::ofstream out(path);
    for (auto s : stamps) out << s << "\n";
  }
  std::printf("{\"protocol\":1,\"type\":\"final\",\"reason\":\"end_of_input\"}\n");
  std::fflush(stdout);
  return 0;
}

std::string frame(std::uint32_t seq) {
  std::string f = "ASR1" + kId;
  // Sequence number, high byte first: 258 becomes 00 00 01 02.
  for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>((seq >> shift) & 0xff));
  f.append(kPayload, static_cast<char>(seq & 0x7f));
  return f;
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  // strtol skips the blanks after the 6-character key and stops at the unit, which leaves the
  // plain number.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

std::vector<std::int64_t> read_stamps(const std::filesystem::path& path) {
  std::vector<std::int64_t> out;
  std::ifstream in(path);
  for (std::int64_t v; in >> v;) out.push_back(v);
  return out;
}

struct Result {
  // Set only by latencies, once the counts match; a run that returns early or never gets there
  // counts as failed.
  bool ok = false;
  double seconds = 0;
  double p50_us = 0, p99_us = 0;
  long rss_start = 0, rss_end = 0;
  std::vector<long> rss;  // at every tenth of the stream
  std::string note;
};

void latencies(Result& r, const std::vector<std::int64_t>& sent, const std::vector<std::int64_t>& arrived) {
  // Stamps carry no sequence number and are matched by index, so one lost frame would shift all
  // later pairs. A differing count therefore rejects the whole run.
  if (arrived.size() != sent.size()) {
    r.note = "engine saw " + std::to_string(arrived.size()) + " of " + std::to_string(sent.size()) + " frames";
    return;
  }
  std::vector<double> d;
  for (std::size_t i = 0; i < sent.size(); ++i) d.push_back(static_cast<double>(arrived[i] - sent[i]) / 1000.0);
  std::sort(d.begin(), d.end());
  // Plain index into the sorted values: for 6000 frames p50 is d[3000] and p99 is d[5940].
  r.p50_us = d[d.size() / 2];
  r.p99_us = d[d.size() * 99 / 100];
  r.ok = true;
}

// Sends `frames` frames, `gap` apart, measuring from the first send to the last arrival.
void send_paced(test_support::RelayFake& relay, std::size_t frames, std::chrono::nanoseconds gap,
                std::vector<std::int64_t>& sent, Result& r, const std::function<void(std::size_t)>& on_frame) {
  auto next = Clock::now();
  for (std::size_t i = 1; i <= frames; ++i) {
    // Spins because a sleep could overshoot gaps as short as 50 us. The deadline advances by gap
    // and not from the current time, so a late send is caught up by the next ones; with a gap of 0
    // it stays in the past and nothing waits.
    while (Clock::now() < next) {
    }
    // Stamped before the frame is built, so the latency includes building and sending it.
    sent.push_back(now_ns());
    relay.send_binary(0, frame(static_cast<std::uint32_t>(i)));
    next += gap;
    on_frame(i);
  }
  (void)r;
}

Result run_node(const std::string& self, std::size_t frames, std::chrono::nanoseconds gap, unsigned workers) {
  Result r;
  const auto dir = std::filesystem::temp_directory_path() / ("vesk-live-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("LIVE_BENCH_ARRIVALS", (dir / "node").c_str(), 1);
  deviceauth::TokenSet token;
  token.access_token = "tok";
  (void)deviceauth::save(dir / "auth.json", token);

  test_support::RelayFake relay;
  runtime::Runtime rt(workers);
  work_gate::DeviceWorkGate gate;
  runtime::WatchSender<bool> stop(false);
  agent::AgentServices app;
  app.relay_host = "relay.example";
  // The engine is this same executable; main recognises the role by its first argument.
  app.engine = std::make_shared<const zivodov::Engine>(zivodov::Engine().set_program(self));
  app.inventory = [](std::vector<std::string>) -> runtime::Task<agent::Inventory> { co_return agent::Inventory{}; };
  auto task = runtime::spawn(rt.executor(),
                             agent::run_agent(app, agent::NodeConfig{relay.url(), dir / "auth.json", "b", "d", {}},
                                              stop.subscribe(), gate));
  auto has = [](const std::vector<std::string>& texts, const char* what) {
    for (const auto& t : texts)
      if (t.find(what) != std::string::npos) return true;
    return false;
  };
  relay.wait_for_frames(0, 1);
  relay.send_text(0, R"({"type":"asr_stream_start","session_id":")" + kId +
                         R"(","protocol":1,"sample_rate":16000,"input_format":"pcm-s16le"})");
  // Audio starts only after the ready text, which keeps engine start-up out of both the latencies
  // and the elapsed time.
  relay.wait_for_texts(0, [&](const auto& t) { return has(t, "\"ready\""); });
  std::vector<std::int64_t> sent;
  sent.reserve(frames);
  const auto t0 = Clock::now();
  send_paced(relay, frames, gap, sent, r, [&](std::size_t i) {
    // For 6000 frames this samples at 600, 1200 and so on up to 6000. The figure covers this
    // process, fake relay included, but not the engine, which is a process of its own.
    if (i % (frames / 10) == 0) r.rss.push_back(rss_kib());
    if (i == frames / 10) r.rss_start = r.rss.back();
  });
  relay.send_text(0, R"({"type":"asr_stream_stop","session_id":")" + kId + R"("})");
  const bool done = relay.wait_for_texts(
      0, [&](const auto& t) { return has(t, "\"final\"") || has(t, "\"error\""); }, std::chrono::seconds(120));
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.rss_end = rss_kib();
  // Any error text becomes the note, and a note keeps latencies from running, so ok stays false.
  for (const auto& t : relay.texts(0))
    if (t.find("\"error\"") != std::string::npos) r.note = t;
  if (done && r.note.empty()) latencies(r, sent, read_stamps(dir / "node"));
  // Stop and wait before returning: the task was given gate and app, which are locals of this
  // function.
  stop.send(true);
  task.wait_blocking();
  std::filesystem::remove_all(dir);
  return r;
}

Result run_plain(const std::string& self, std::size_t frames, std::chrono::nanoseconds gap) {
  namespace beast = boost::beast;
  Result r;
  const auto dir = std::filesystem::temp_directory_path() / ("vesk-live-bench-plain-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("LIVE_BENCH_ARRIVALS", (dir / "plain").c_str(), 1);
  int in[2];
  if (::pipe(in) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  // The child must not keep the write end of its own input pipe. With a copy open there, its read
  // would never report end of input and waitpid below would hang.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args{self, "speech", "transcribe", "-", "--stream"};
  std::vector<char*> argv;
  // The pointers refer into args, so args must stay unchanged until the spawn; the null entry ends
  // the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) return r;
  ::close(in[0]);

  test_support::RelayFake relay;
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  beast::websocket::stream<boost::asio::ip::tcp::socket> ws(io);
  boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(relay.port())));
  ws.handshake("127.0.0.1", "/relay");
  // send_paced sends to connection 0, which has to exist by then.
  relay.wait_for_connections(1);
  std::thread reader([&] {
    beast::flat_buffer buffer;
    for (std::size_t i = 0; i < frames; ++i) {
      // A websocket read appends to the buffer, so without this the previous frame would still be
      // at the front.
      buffer.clear();
      ws.read(buffer);
      auto data = buffer.cdata();
      const char* p = static_cast<const char*>(data.data()) + 44;
      std::size_t left = data.size() - 44;
      // A pipe write may take only part of the payload; the loop goes on from where it stopped.
      while (left > 0) {
        const ssize_t n = ::write(in[1], p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
      }
    }
  });
  std::vector<std::int64_t> sent;
  sent.reserve(frames);
  const auto t0 = Clock::now();
  send_paced(relay, frames, gap, sent, r, [&](std::size_t i) {
    if (i % (frames / 10) == 0) r.rss.push_back(rss_kib());
    if (i == frames / 10) r.rss_start = r.rss.back();
  });
  // The order matters: the reader must finish writing before the pipe is closed, closing gives the
  // engine its end of input, and its exit means that the stamps file is written. The elapsed time
  // therefore includes the engine's exit.
  reader.join();
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.rss_end = rss_kib();
  latencies(r, sent, read_stamps(dir / "plain"));
  std::filesystem::remove_all(dir);
  return r;
}

void print(const char* name, std::size_t frames, const Result& r) {
  const double audio_s = static_cast<double>(frames) * 0.1;
  if (!r.ok) {
    std::printf("  %-8s failed: %s\n", name, r.note.c_str());
    return;
  }
  std::printf("  %-8s %7.0fx real time  p50 %8.1f us  p99 %8.1f us  rss %6ld -> %6ld KiB\n", name, audio_s / r.seconds,
              r.p50_us, r.p99_us, r.rss_start, r.rss_end);
  std::fflush(stdout);
}

struct Spread {
  std::vector<double> speed, p50, p99;
  int failed = 0;
  void add(std::size_t frames, const Result& r) {
    // Failed repeats are only counted; their zero figures would distort the median and the
    // minimum.
    if (!r.ok) {
      ++failed;
      return;
    }
    speed.push_back(static_cast<double>(frames) * 0.1 / r.seconds);
    p50.push_back(r.p50_us);
    p99.push_back(r.p99_us);
  }
  // Takes a copy, so sorting leaves the caller's order alone. With an even count the upper middle
  // value is used: the third of four.
  static std::string range(std::vector<double> v) {
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f [%.0f..%.0f]", v[v.size() / 2], v.front(), v.back());
    return buf;
  }
  void print(const char* name) const {
    std::printf("  %-8s median [min..max]: speed %sx  p50 %s us  p99 %s us  (%d failed)\n", name, range(speed).c_str(),
                range(p50).c_str(), range(p99).c_str(), failed);
  }
};

}  // namespace

// live_ingest_bench [repeats]           the table: 500x, 1000x, 2000x, back to back
// live_ingest_bench long SPEED MINUTES [pair]
//                                       one node stream of MINUTES of audio sent at SPEED x (0: back
//                                       to back), then with "pair" the plain reader's
int main(int argc, char** argv) {
  // Must come before any output, since the engine's standard output carries protocol lines.
  if (argc > 1 && std::strcmp(argv[1], "speech") == 0) return run_engine();
  const std::string self = std::filesystem::canonical("/proc/self/exe");
  // hardware_concurrency may return 0 when the number is unknown.
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  if (argc > 3 && std::strcmp(argv[1], "long") == 0) {
    const double speed = std::atof(argv[2]);
    // 600 frames of 100 ms make a minute, so 10 minutes are 6000 frames.
    const std::size_t frames = static_cast<std::size_t>(std::atof(argv[3]) * 600);
    // A frame's 100 ms in nanoseconds divided by the speed: at 10x one frame every 10 ms.
    const auto gap = std::chrono::nanoseconds(speed > 0 ? static_cast<std::int64_t>(100'000'000 / speed) : 0);
    std::printf("long stream: %zu frames (%.0f min of audio) at %.0fx, node on %u workers\n", frames,
                static_cast<double>(frames) / 600, speed, workers);
    std::fflush(stdout);
    const Result r = run_node(self, frames, gap, workers);
    print("node", frames, r);
    std::printf("  rss every tenth of the stream (KiB):");
    for (long v : r.rss) std::printf(" %ld", v);
    std::printf(" | end %ld\n", r.rss_end);
    if (argc > 4 && std::strcmp(argv[4], "pair") == 0) print("plain", frames, run_plain(self, frames, gap));
    // Only the node run decides the exit status; the plain run of a pair is just printed.
    return r.ok ? 0 : 1;
  }
  // atoi gives 0 for text that is not a number, which then becomes one repeat.
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::size_t frames = 6000;  // 10 minutes of audio
  std::printf("live ingest: %zu frames of %zu bytes (10 min of audio), node on %u workers, %d alternating pairs\n",
              frames, kPayload, workers, repeats);
  for (const int speed : {500, 1000, 2000, 0}) {
    const auto gap = std::chrono::nanoseconds(speed == 0 ? 0 : 100'000'000 / speed);
    if (speed == 0) std::printf("\nsent back to back\n");
    else std::printf("\nsent at %dx real time (one frame every %.0f us)\n", speed, gap.count() / 1000.0);
    Spread node, plain;
    for (int i = 0; i < repeats; ++i) {
      const Result n = run_node(self, frames, gap, workers);
      print("node", frames, n);
      node.add(frames, n);
      const Result p = run_plain(self, frames, gap);
      print("plain", frames, p);
      plain.add(frames, p);
    }
    node.print("node");
    plain.print("plain");
  }
  return 0;
}
