// Generation output upload: the node's streamed POST of a 1 GiB file against `curl -T` of the same
// file to the same loopback HTTPS sink (a separate process that drops the body), pairs alternating
// in one run; and the node's peak memory for a small and the large file (it must not grow with it).
#include "agent/flows/generation.hpp"
#include "support/test_ca.hpp"

#include <sys/wait.h>

#include <csignal>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void make_file(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\x5a');
  for (std::uint64_t done = 0; done < size; done += block.size())
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

}  // namespace

int main() {
  const std::uint64_t large = 1ull << 30, small = 16ull << 20;
  const int pairs = 4;
  auto dir = fs::temp_directory_path() / ("generation-upload-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  test_support::TestCa ca;
  auto leaf = ca.issue_loopback();
  std::ofstream(dir / "ca.pem") << ca.cert_pem();
  std::ofstream(dir / "cert.pem") << leaf.cert_pem;
  std::ofstream(dir / "key.pem") << leaf.key_pem;
  make_file(dir / "large.bin", large);
  make_file(dir / "small.bin", small);

  const std::string sink_cmd = "python3 " VESK_SOURCE_DIR "/bench/upload_sink.py " + (dir / "cert.pem").string() + " " +
                               (dir / "key.pem").string();
  FILE* sink = ::popen(sink_cmd.c_str(), "r");
  int port = 0, sink_pid = 0;
  if (!sink || std::fscanf(sink, "%d %d", &port, &sink_pid) != 2) {
    std::fprintf(stderr, "upload sink did not start\n");
    return 1;
  }
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/upload";
  runtime::http::ClientOptions options{.trust_anchors_pem = ca.cert_pem()};
  runtime::Runtime rt(2);

  auto node_upload = [&](const fs::path& file) {
    reset_peak();
    const auto t = Clock::now();
    auto r = rt.block_on(agent::upload_output(url, "video/mp4", file, options));
    const double s = seconds_since(t);
    if (!r) std::fprintf(stderr, "node upload failed: %s\n", r.error().message().c_str());
    return std::pair<double, long>{s, peak_rss_kib()};
  };
  auto curl_upload = [&](const fs::path& file) {
    const std::string cmd = "curl -sS -o /dev/null -X POST -H 'Content-Type: video/mp4' -H 'Expect:' --cacert " +
                            (dir / "ca.pem").string() + " -T " + file.string() + " " + url;
    const auto t = Clock::now();
    const int rc = std::system(cmd.c_str());
    const double s = seconds_since(t);
    if (rc != 0) std::fprintf(stderr, "curl failed: %d\n", rc);
    return s;
  };

  // One untimed round first, so that neither side pays for a cold page cache or sink.
  node_upload(dir / "large.bin");
  curl_upload(dir / "large.bin");
  const double mib = static_cast<double>(large) / (1 << 20);
  double node_total = 0, curl_total = 0;
  long node_peak = 0;
  std::printf("upload of %.0f MiB to a loopback HTTPS sink, %d alternating pairs\n", mib, pairs);
  std::printf("%-6s %14s %14s\n", "pair", "node MiB/s", "curl -T MiB/s");
  for (int i = 0; i < pairs; ++i) {
    auto [ns, peak] = node_upload(dir / "large.bin");
    const double cs = curl_upload(dir / "large.bin");
    node_total += ns;
    curl_total += cs;
    node_peak = std::max(node_peak, peak);
    std::printf("%-6d %14.0f %14.0f\n", i + 1, mib / ns, mib / cs);
  }
  std::printf("mean   %14.0f %14.0f   ratio node/curl %.2f\n", mib * pairs / node_total, mib * pairs / curl_total,
              curl_total / node_total);
  auto [small_s, small_peak] = node_upload(dir / "small.bin");
  (void)small_s;
  std::printf("node peak memory (VmHWM): %ld KiB uploading 16 MiB, %ld KiB uploading 1 GiB\n", small_peak, node_peak);

  ::kill(sink_pid, SIGTERM);
  ::pclose(sink);
  fs::remove_all(dir);
  return 0;
}
