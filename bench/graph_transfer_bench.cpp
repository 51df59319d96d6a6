// Graph transfers side by side with the standard tools, in alternating pairs, with peak memory:
// file identity against `openssl dgst -sha256`, a verified bundle download against `curl -o`, and an
// artifact upload in parts against `curl -T`.
//
//   graph_transfer_bench [folder] [size in MiB, default 1024] [pairs, default 5]
//                        [sections, default identity,download,upload; or ours_alone / tool_alone]
//
// Each line gives the medians over the pairs (the order alternates within them) and the range of
// the pairs' ratios; peaks are the largest seen. The transfer lines also give the median CPU time
// of each client and of the sink while it served that client, so that a sink which saturates, or
// works harder for one side, shows.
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

#include "graph/graph.hpp"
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

// Medians over the pairs: of each side's time and peak, and of the pairs' ratios.
void report(const char* what, const std::vector<Sample>& ours, const std::vector<Sample>& theirs, double target,
            std::uint64_t bytes) {
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // The median of one figure over a side's samples.
  auto med = [&median](const std::vector<Sample>& side, double Sample::*figure) {
    std::vector<double> v;
    for (const Sample& s : side) v.push_back(s.*figure);
    return median(std::move(v));
  };
  std::vector<double> r;
  long o_peak = 0, t_peak = 0, o_rise = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    r.push_back(theirs[i].seconds / ours[i].seconds);
    o_peak = std::max(o_peak, ours[i].peak_kib);
    o_rise = std::max(o_rise, ours[i].rise_kib);
    t_peak = std::max(t_peak, theirs[i].peak_kib);
  }
  const double mib = static_cast<double>(bytes) / (1 << 20);
  fmt::print(
      "{:<22} ours {:7.0f} MiB/s (peak {:6} KiB)   tool {:7.0f} MiB/s (peak {:6} KiB)   ratio {:.2f} "
      "median of {} pairs, {:.2f} to {:.2f} (target {:.2f})\n",
      what, mib / med(ours, &Sample::seconds), o_peak, mib / med(theirs, &Sample::seconds), t_peak, median(r), r.size(),
      *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()), target);
  if (g_sink > 0)
    fmt::print(
        "{:<22} cpu s: ours {:.2f} (sink {:.2f})   tool {:.2f} (sink {:.2f})   seconds: ours {:.3f} tool {:.3f}"
        "   ours' peak rise {} KiB, first peak {} KiB\n",
        "", med(ours, &Sample::cpu), med(ours, &Sample::sink_cpu), med(theirs, &Sample::cpu),
        med(theirs, &Sample::sink_cpu), med(ours, &Sample::seconds), med(theirs, &Sample::seconds), o_rise,
        ours.front().peak_kib);
  if (med(ours, &Sample::sink_requests) > 0)
    fmt::print(
        "{:<22} sink: ours {:.0f} requests, idle between them {:.3f} s, heads {:.3f} s   tool {:.0f} requests, "
        "idle {:.3f} s, heads {:.3f} s\n",
        "", med(ours, &Sample::sink_requests), med(ours, &Sample::sink_idle), med(ours, &Sample::sink_head),
        med(theirs, &Sample::sink_requests), med(theirs, &Sample::sink_idle), med(theirs, &Sample::sink_head));
}
}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = fs::path(argc > 1 ? argv[1] : "/tmp") / fmt::format("vesk-graph-bench-{}", ::getpid());
  const std::uint64_t size = (argc > 2 ? std::stoull(argv[2]) : 1024) << 20;
  const int pairs = argc > 3 ? std::stoi(argv[3]) : 5;
  const std::string sections = argc > 4 ? argv[4] : "identity,download,upload";
  auto wanted = [&](std::string_view section) { return sections.find(section) != std::string::npos; };
  fs::create_directories(folder / "run");
  g_rss_file = folder / "tool-rss";
  const fs::path file = folder / "run" / "artifact.bin";
  {
    std::vector<char> block(1 << 20);
    std::mt19937_64 rng(7);
    for (auto& c : block) c = static_cast<char>(rng());
    std::ofstream out(file, std::ios::binary);
    for (std::uint64_t done = 0; done < size; done += block.size()) out.write(block.data(), block.size());
  }
  runtime::Runtime rt{4};

  // Identity.
  std::vector<Sample> ours, theirs;
  graph::FileIdentity id = *rt.block_on(graph::file_identity(file));
  for (int i = 0; wanted("identity") && i < pairs; ++i) {
    auto mine = [&] { id = *rt.block_on(graph::file_identity(file)); };
    auto tool = [&] { return run_tool({"openssl", "dgst", "-sha256", file.string()}); };
    if (i % 2 == 0) {
      ours.push_back(run_ours(mine));
      theirs.push_back(tool());
    } else {
      theirs.push_back(tool());
      ours.push_back(run_ours(mine));
    }
  }
  if (wanted("identity")) report("file identity", ours, theirs, 0.95, size);

  // The peer: a loopback HTTPS server with a test certificate.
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
  runtime::http::ClientOptions options;
  options.trust_anchors_pem = pki.ca.cert_pem();
  auto client = *graph::relay_client(options);

  // Download.
  ours.clear();
  theirs.clear();
  for (int i = 0; wanted("download") && i < pairs; ++i) {
    auto mine = [&] {
      fs::remove(folder / "bundle.bin");
      protocol::GraphBundleFile entry{"job.json", origin + "/file", id.sha256, id.size};
      auto r = rt.block_on(graph::download_verified_file(client, entry, folder / "bundle.bin"));
      if (!r) fmt::print(stderr, "download: {}\n", r.error().message());
    };
    auto tool = [&] {
      return run_tool({"curl", "-s", "--cacert", (folder / "ca.pem").string(), "-o", (folder / "curl.bin").string(),
                       origin + "/file"});
    };
    if (i % 2 == 0) {
      ours.push_back(run_ours(mine));
      theirs.push_back(tool());
    } else {
      theirs.push_back(tool());
      ours.push_back(run_ours(mine));
    }
  }
  if (wanted("download")) report("verified download", ours, theirs, 0.9, size);

  // Upload in parts.
  ours.clear();
  theirs.clear();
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
  sink_stats({});
  protocol::GraphRunArtifact artifact{"artifact", "blob",   "artifact.bin", "application/octet-stream",
                                      id.size,    id.sha256};
  for (int i = 0; wanted("upload") && i < pairs; ++i) {
    auto mine = [&] {
      auto r = rt.block_on(graph::upload_artifact(client, origin + "/up", folder / "run", artifact));
      if (!r) fmt::print(stderr, "upload: {}\n", r.error().message());
    };
    auto tool = [&] {
      return run_tool(
          {"curl", "-s", "--cacert", (folder / "ca.pem").string(), "-T", file.string(), origin + "/up/artifacts/curl"});
    };
    if (i % 2 == 0) {
      ours.push_back(sink_stats(run_ours(mine)));
      theirs.push_back(sink_stats(tool()));
    } else {
      theirs.push_back(sink_stats(tool()));
      ours.push_back(sink_stats(run_ours(mine)));
    }
  }
  if (wanted("upload")) report("upload in parts", ours, theirs, 0.9, size);
  // One side alone, for a profiler attached to the client or the sink ("ours_alone", "tool_alone").
  for (int i = 0; (wanted("ours_alone") || wanted("tool_alone")) && i < pairs; ++i) {
    Sample s;
    if (wanted("ours_alone")) {
      s = run_ours([&] {
        auto r = rt.block_on(graph::upload_artifact(client, origin + "/up", folder / "run", artifact));
        if (!r) fmt::print(stderr, "upload: {}\n", r.error().message());
      });
    } else {
      s = run_tool(
          {"curl", "-s", "--cacert", (folder / "ca.pem").string(), "-T", file.string(), origin + "/up/artifacts/curl"});
    }
    s = sink_stats(s);
    fmt::print(
        "{} alone: {:.3f} s, cpu {:.2f} s, sink cpu {:.2f} s, peak {} KiB (rise {} KiB), sink idle {:.3f} s "
        "heads {:.3f} s over {:.0f} requests\n",
        wanted("ours_alone") ? "ours" : "tool", s.seconds, s.cpu, s.sink_cpu, s.peak_kib, s.rise_kib, s.sink_idle,
        s.sink_head, s.sink_requests);
  }

  ::kill(sink, SIGTERM);
  ::waitpid(sink, nullptr, 0);
  fs::remove_all(folder);
  return 0;
}
