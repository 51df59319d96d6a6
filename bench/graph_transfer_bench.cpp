// Graph transfers side by side with the standard tools, in alternating rounds, with peak memory:
// file identity against `openssl dgst -sha256`, a verified bundle download against `curl -o`, and an
// artifact upload (in parts above 8 MiB) against `curl -T`, for each size given.
//
//   graph_transfer_bench [folder] [sizes in MiB, default 1,64,256] [rounds, default 5]
//                        [sections, default identity,download,upload; or ours_alone / tool_alone]
//
// The tools are whole processes (start, library loading, TLS handshake, the transfer), ours is a
// call inside this process, with the program's worker count (one per hardware thread). So each
// round also runs ours as a whole process: this program started again as `--once SECTION ...`,
// which makes its runtime and client, does the one transfer and exits. A round runs the three in a
// rotating order; each line gives the ratios (tool time / ours, above 1 means ours is faster) of
// every round, and their min/median/max. The CPU lines give each side's user and system time and
// the sink's while it served that side (a sink that saturates, or works harder for one side, shows).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph/internal.hpp"
#include "support/test_ca.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Sample {
  double seconds = 0;
  long peak_kib = 0;
  double cpu = 0;       // the client's user and system time
  double sink_cpu = 0;  // the sink's, over the same span
  long rise_kib = -1;   // ours: peak above the resident size at the start (what the call itself took)
  // What the sink saw (uploads): requests, its idle time between an answer and the next request on
  // a kept connection, and its time from a request's first byte to its body.
  double sink_requests = 0, sink_idle = 0, sink_head = 0;
};

double self_cpu() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// User and system time of another process, from /proc (clock ticks).
double process_cpu(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

pid_t g_sink = 0;

long self_status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return 0;
}
long self_peak_kib() { return self_status_kib("VmHWM:"); }
void reset_self_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

fs::path g_rss_file;

// Runs a command, waits, and measures its time and peak resident memory. The peak comes from
// /usr/bin/time when it is there: a child spawned straight from here shares this process's memory
// until it execs, and its own peak then starts at ours.
Sample run_tool(std::vector<std::string> argv) {
  const bool timed = !g_rss_file.empty() && ::access("/usr/bin/time", X_OK) == 0;
  if (timed) argv.insert(argv.begin(), {"/usr/bin/time", "-f", "%M", "-o", g_rss_file.string()});
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const double sink_before = process_cpu(g_sink);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) std::abort();
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fmt::print(stderr, "{} failed\n", argv[0]);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  long peak = ru.ru_maxrss;
  if (timed) std::ifstream(g_rss_file) >> peak;
  return {seconds, peak, ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6,
          process_cpu(g_sink) - sink_before};
}

template <class F>
Sample run_ours(F&& f) {
  reset_self_peak();
  const long resident = self_status_kib("VmRSS:");
  const double sink_before = process_cpu(g_sink);
  const double cpu_before = self_cpu();
  const auto start = Clock::now();
  f();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long peak = self_peak_kib();
  return {seconds, peak, self_cpu() - cpu_before, process_cpu(g_sink) - sink_before, peak - resident};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median of one figure over a side's samples.
double med(const std::vector<Sample>& side, double Sample::*figure) {
  std::vector<double> v;
  for (const Sample& s : side) v.push_back(s.*figure);
  return median(std::move(v));
}

// "min/median/max (r1 r2 ...)" of the per-round ratios a[i] / b[i] of one figure.
std::string ratios(const std::vector<Sample>& a, const std::vector<Sample>& b, double Sample::*figure) {
  std::vector<double> r;
  std::string each;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    r.push_back(a[i].*figure / b[i].*figure);
    each += fmt::format("{}{:.2f}", each.empty() ? "" : " ", r.back());
  }
  if (r.empty()) return "-";
  return fmt::format("{:.2f}/{:.2f}/{:.2f} ({})", *std::min_element(r.begin(), r.end()), median(r),
                     *std::max_element(r.begin(), r.end()), each);
}

long largest(const std::vector<Sample>& side, long Sample::*figure) {
  long out = 0;
  for (const Sample& s : side) out = std::max(out, s.*figure);
  return out;
}

// One section's figures: ours in this process, ours as a whole process, the tool (a process).
void report(const std::string& what, const std::vector<Sample>& ours, const std::vector<Sample>& whole,
            const std::vector<Sample>& theirs, double target, std::uint64_t bytes) {
  const double mib = static_cast<double>(bytes) / (1 << 20);
  fmt::print("{}\n", what);
  fmt::print("  MiB/s: ours in-process {:.0f}, ours as a process {:.0f}, tool (a process) {:.0f}\n",
             mib / med(ours, &Sample::seconds), mib / med(whole, &Sample::seconds),
             mib / med(theirs, &Sample::seconds));
  fmt::print("  speed ratio, in-process call vs tool process: {} (target {:.2f})\n",
             ratios(theirs, ours, &Sample::seconds), target);
  fmt::print("  speed ratio, whole process vs tool process:   {}\n", ratios(theirs, whole, &Sample::seconds));
  fmt::print(
      "  cpu s (median): ours in-process {:.3f}, as a process {:.3f}, tool {:.3f}; sink {:.3f} / {:.3f} / {:.3f}\n",
      med(ours, &Sample::cpu), med(whole, &Sample::cpu), med(theirs, &Sample::cpu), med(ours, &Sample::sink_cpu),
      med(whole, &Sample::sink_cpu), med(theirs, &Sample::sink_cpu));
  fmt::print("  cpu ratio ours / tool, in-process: {}\n", ratios(ours, theirs, &Sample::cpu));
  fmt::print("  cpu ratio ours / tool, as a process: {}\n", ratios(whole, theirs, &Sample::cpu));
  fmt::print("  peak KiB: ours in-process {} (rise {}), as a process {}, tool {}\n", largest(ours, &Sample::peak_kib),
             largest(ours, &Sample::rise_kib), largest(whole, &Sample::peak_kib), largest(theirs, &Sample::peak_kib));
  if (med(ours, &Sample::sink_requests) > 0)
    fmt::print("  sink: ours {:.0f} requests, idle between them {:.3f} s, heads {:.3f} s; tool {:.0f} requests\n",
               med(ours, &Sample::sink_requests), med(ours, &Sample::sink_idle), med(ours, &Sample::sink_head),
               med(theirs, &Sample::sink_requests));
}

runtime::http::ClientOptions client_options(const fs::path& ca_file) {
  std::ifstream in(ca_file);
  runtime::http::ClientOptions options;
  options.trust_anchors_pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return options;
}

// The one transfer of a whole-process run:
//   --once identity FILE
//   --once download ORIGIN CA DEST SHA256 SIZE
//   --once upload ORIGIN CA RUN_DIR SHA256 SIZE
int run_once(int argc, char** argv) {
  const std::string section = argc > 2 ? argv[2] : "";
  runtime::Runtime rt;
  if (section == "identity" && argc == 4) return rt.block_on(graph::file_identity(argv[3])) ? 0 : 1;
  if (argc != 8) return 2;
  auto client = graph::relay_client(client_options(argv[4]));
  if (!client) return 1;
  const std::string origin = argv[3];
  const std::uint64_t size = std::stoull(argv[7]);
  if (section == "download") {
    protocol::GraphBundleFile entry{"job.json", origin + "/file", argv[6], size};
    return rt.block_on(graph::download_verified_file(*client, entry, argv[5])) ? 0 : 1;
  }
  if (section == "upload") {
    protocol::GraphRunArtifact artifact{"artifact", "blob", "artifact.bin", "application/octet-stream", size, argv[6]};
    return rt.block_on(graph::upload_artifact(*client, origin + "/up", argv[5], artifact)) ? 0 : 1;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--once") return run_once(argc, argv);
  const fs::path folder = fs::path(argc > 1 ? argv[1] : "/tmp") / fmt::format("vesk-graph-bench-{}", ::getpid());
  std::vector<std::uint64_t> sizes;
  {
    std::istringstream list(argc > 2 ? argv[2] : "1,64,256");
    for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::stoull(item) << 20);
  }
  const int pairs = argc > 3 ? std::stoi(argv[3]) : 5;
  const std::string sections = argc > 4 ? argv[4] : "identity,download,upload";
  auto wanted = [&](std::string_view section) { return sections.find(section) != std::string::npos; };
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  fs::create_directories(folder / "run");
  g_rss_file = folder / "tool-rss";
  const fs::path file = folder / "run" / "artifact.bin";
  // The program's runtime: one worker per hardware thread.
  runtime::Runtime rt;
  fmt::print("graph transfers, {} rounds each, the runtime's workers: {} (one per hardware thread)\n", pairs,
             std::max(2u, std::thread::hardware_concurrency()));

  // The peer: a loopback HTTPS server with a test certificate, serving `file`.
  test_support::TestPki pki;
  std::ofstream(folder / "cert.pem") << pki.loopback.cert_pem;
  std::ofstream(folder / "key.pem") << pki.loopback.key_pem;
  std::ofstream(folder / "ca.pem") << pki.ca.cert_pem();
  const fs::path port_file = folder / "port";
  pid_t& sink = g_sink;
  {
    std::string script = VESK_SOURCE_DIR "/bench/graph_sink.py";
    std::vector<std::string> a{
        "python3",         script, (folder / "cert.pem").string(), (folder / "key.pem").string(), file.string(),
        port_file.string()};
    std::vector<char*> args;
    for (auto& s : a) args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawnp(&sink, "python3", nullptr, nullptr, args.data(), environ);
  }
  while (!fs::exists(port_file)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string port;
  std::ifstream(port_file) >> port;
  const std::string origin = "https://127.0.0.1:" + port;
  const std::string ca = (folder / "ca.pem").string();
  auto client = *graph::relay_client(client_options(ca));

  // Takes what the sink saw since the last call into `sample`.
  auto sink_stats = [&](Sample sample) {
    auto r = client.http.send_blocking(runtime::http::Request::get(origin + "/stats"));
    if (!r || r->status != 200) return sample;
    auto stats = nlohmann::json::parse(r->body, nullptr, false);
    if (!stats.is_object()) return sample;
    sample.sink_requests = stats.value("requests", 0.0);
    sample.sink_idle = stats.value("idle_s", 0.0);
    sample.sink_head = stats.value("head_s", 0.0);
    return sample;
  };

  for (const std::uint64_t size : sizes) {
    {
      std::vector<char> block(1 << 20);
      std::mt19937_64 rng(7);
      for (auto& c : block) c = static_cast<char>(rng());
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      for (std::uint64_t done = 0; done < size; done += block.size()) out.write(block.data(), block.size());
    }
    const std::string mib = std::to_string(size >> 20);
    graph::FileIdentity id = *rt.block_on(graph::file_identity(file));
    const std::string sha = id.sha256;
    const std::string bytes = std::to_string(id.size);

    // Runs the round's three in a rotating order.
    std::vector<Sample> ours, whole, theirs;
    auto round = [&](int i, auto&& mine, const std::vector<std::string>& once, const std::vector<std::string>& tool) {
      for (int k = 0; k < 3; ++k) {
        switch ((i + k) % 3) {
          case 0: ours.push_back(sink_stats(run_ours(mine))); break;
          case 1: whole.push_back(sink_stats(run_tool(once))); break;
          default: theirs.push_back(sink_stats(run_tool(tool))); break;
        }
      }
    };
    auto clear = [&] {
      ours.clear();
      whole.clear();
      theirs.clear();
    };
    sink_stats({});

    double identity_cpu = 0;
    for (int i = 0; wanted("identity") && i < pairs; ++i) {
      round(i, [&] { id = *rt.block_on(graph::file_identity(file)); }, {self, "--once", "identity", file.string()},
            {"openssl", "dgst", "-sha256", file.string()});
    }
    if (wanted("identity")) {
      report("file identity, " + mib + " MiB, vs openssl dgst -sha256", ours, whole, theirs, 0.95, size);
      identity_cpu = med(ours, &Sample::cpu);
    }

    clear();
    for (int i = 0; wanted("download") && i < pairs; ++i) {
      auto mine = [&] {
        fs::remove(folder / "bundle.bin");
        protocol::GraphBundleFile entry{"job.json", origin + "/file", id.sha256, id.size};
        auto r = rt.block_on(graph::download_verified_file(client, entry, folder / "bundle.bin"));
        if (!r) fmt::print(stderr, "download: {}\n", r.error().message());
      };
      fs::remove(folder / "once.bin");
      round(i, mine, {self, "--once", "download", origin, ca, (folder / "once.bin").string(), sha, bytes},
            {"curl", "-s", "--cacert", ca, "-o", (folder / "curl.bin").string(), origin + "/file"});
      fs::remove(folder / "once.bin");
    }
    if (wanted("download")) report("verified download, " + mib + " MiB, vs curl -o", ours, whole, theirs, 0.9, size);

    clear();
    protocol::GraphRunArtifact artifact{"artifact", "blob", "artifact.bin", "application/octet-stream", id.size, sha};
    for (int i = 0; wanted("upload") && i < pairs; ++i) {
      auto mine = [&] {
        auto r = rt.block_on(graph::upload_artifact(client, origin + "/up", folder / "run", artifact));
        if (!r) fmt::print(stderr, "upload: {}\n", r.error().message());
      };
      round(i, mine, {self, "--once", "upload", origin, ca, (folder / "run").string(), sha, bytes},
            {"curl", "-s", "--cacert", ca, "-T", file.string(), origin + "/up/artifacts/curl"});
    }
    if (wanted("upload")) {
      report(fmt::format("upload{}, {} MiB, vs curl -T", size > graph::kPartSize ? " in parts" : "", mib), ours, whole,
             theirs, 1.0, size);
      // The parts' SHA-256 (one pass over the file, sent in each part's head) is work curl -T does
      // not do; the identity's CPU is what one such pass costs.
      if (size > graph::kPartSize && identity_cpu > 0)
        fmt::print("  of ours' cpu, one SHA-256 pass over the file (the part digests): {:.3f} s\n", identity_cpu);
    }

    // One side alone, for a profiler attached to the client or the sink ("ours_alone", "tool_alone").
    for (int i = 0; (wanted("ours_alone") || wanted("tool_alone")) && i < pairs; ++i) {
      Sample s;
      if (wanted("ours_alone")) {
        s = run_ours([&] {
          auto r = rt.block_on(graph::upload_artifact(client, origin + "/up", folder / "run", artifact));
          if (!r) fmt::print(stderr, "upload: {}\n", r.error().message());
        });
      } else {
        s = run_tool({"curl", "-s", "--cacert", ca, "-T", file.string(), origin + "/up/artifacts/curl"});
      }
      s = sink_stats(s);
      fmt::print(
          "{} alone: {:.3f} s, cpu {:.2f} s, sink cpu {:.2f} s, peak {} KiB (rise {} KiB), sink idle {:.3f} s "
          "heads {:.3f} s over {:.0f} requests\n",
          wanted("ours_alone") ? "ours" : "tool", s.seconds, s.cpu, s.sink_cpu, s.peak_kib, s.rise_kib, s.sink_idle,
          s.sink_head, s.sink_requests);
    }
  }

  ::kill(sink, SIGTERM);
  ::waitpid(sink, nullptr, 0);
  fs::remove_all(folder);
  return 0;
}
