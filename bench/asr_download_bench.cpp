// Transcription input download: the node's capped, checked download against `curl -o` of the same
// URL from the same loopback HTTPS server, in one run: several pairs, the order alternating (node
// first, then curl first), and the median of the pairs' ratios; and the node's peak memory for a
// small and a large input (it must not grow with the file).
//
// curl is a whole process (start, library loading, TLS handshake, the download); the node's
// download is a call inside this process. So each pair also runs the node's download as a whole
// process (this program started again as `--once URL CA FOLDER`), and both ratios are printed.
#include "support/https_fake.hpp"
#include "zivodov/asr_input.hpp"

#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string riff(std::uint64_t total) {
  std::string p = "RIFF";
  auto size = static_cast<std::uint32_t>(total - 8);
  for (int i = 0; i < 4; ++i) p += static_cast<char>((size >> (8 * i)) & 0xFF);
  return p + "WAVEfmt ";
}

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--once") {
    std::ifstream in(argv[3]);
    runtime::http::ClientOptions options;
    options.trust_anchors_pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    runtime::Runtime rt;
    runtime::http::Client client(options);
    return rt.block_on(zivodov::download_asr_input(argv[2], argv[4], client)) ? 0 : 1;
  }
  const std::uint64_t large = 256ull << 20, small = 16ull << 20;
  test_support::TestPki pki;
  test_support::HttpsFake fake(pki.loopback);
  auto head = riff(large);
  fake.on("GET", "/large.wav", [&](const auto&) {
    return test_support::ScriptedResponse{.body = head, .content_type = "audio/wav", .zero_fill = large - head.size()};
  });
  auto small_head = riff(small);
  fake.on("GET", "/small.wav", [&](const auto&) {
    return test_support::ScriptedResponse{.body = small_head,
                                          .content_type = "audio/wav",
                                          .zero_fill = small - small_head.size()};
  });

  auto dir = fs::temp_directory_path() / ("asr-download-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto ca = dir / "ca.pem";
  std::ofstream(ca) << pki.ca.cert_pem();

  runtime::Runtime rt;  // as the program: one worker per hardware thread
  runtime::http::Client client(runtime::http::ClientOptions{.trust_anchors_pem = pki.ca.cert_pem()});
  auto node_download = [&](const std::string& path, const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    auto got = rt.block_on(zivodov::download_asr_input(fake.origin() + path, folder, client));
    if (!got) {
      std::fprintf(stderr, "download failed: %s\n", got.error().message().c_str());
      std::exit(1);
    }
  };

  // Warm up the connection code paths once.
  node_download("/small.wav", dir / "warm");
  reset_peak();
  long before_small = peak_rss_kib();
  node_download("/small.wav", dir / "small");
  long peak_small = peak_rss_kib();

  reset_peak();
  node_download("/large.wav", dir / "large");
  long peak_large = peak_rss_kib();

  std::string cmd = "curl -s --cacert " + ca.string() + " -o " + (dir / "curl.out").string() + " " + fake.origin() +
                    "/large.wav";
  auto time_node = [&] {
    auto t = Clock::now();
    node_download("/large.wav", dir / "large");
    return seconds_since(t);
  };
  auto time_curl = [&] {
    fs::remove(dir / "curl.out");
    auto t = Clock::now();
    int rc = std::system(cmd.c_str());
    double s = seconds_since(t);
    if (rc != 0 || fs::file_size(dir / "curl.out") != large) {
      std::fprintf(stderr, "curl failed\n");
      std::exit(1);
    }
    return s;
  };
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string once = self + " --once " + fake.origin() + "/large.wav " + ca.string() + " " +
                           (dir / "once").string();
  auto time_process = [&] {
    fs::remove_all(dir / "once");
    fs::create_directories(dir / "once");
    auto t = Clock::now();
    int rc = std::system(once.c_str());
    double s = seconds_since(t);
    if (rc != 0) {
      std::fprintf(stderr, "the download as a process failed\n");
      std::exit(1);
    }
    return s;
  };
  // Single runs swing widely on a shared machine: rotate the order and take medians.
  constexpr int kPairs = 7;
  std::vector<double> node_times, curl_times, process_times, ratios, process_ratios;
  for (int i = 0; i < kPairs; ++i) {
    double node_s = 0, curl_s = 0, process_s = 0;
    for (int k = 0; k < 3; ++k) {
      switch ((i + k) % 3) {
        case 0: node_s = time_node(); break;
        case 1: process_s = time_process(); break;
        default: curl_s = time_curl(); break;
      }
    }
    node_times.push_back(node_s);
    curl_times.push_back(curl_s);
    process_times.push_back(process_s);
    ratios.push_back(curl_s / node_s);
    process_ratios.push_back(curl_s / process_s);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double node_s = median(node_times), curl_s = median(curl_times);
  const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  const auto [plo, phi] = std::minmax_element(process_ratios.begin(), process_ratios.end());

  double mib = static_cast<double>(large) / (1 << 20);
  std::printf("256 MiB over loopback HTTPS, %d pairs in alternating order (medians)\n", kPairs);
  std::printf("  node download   %7.2f s  %8.1f MiB/s\n", node_s, mib / node_s);
  std::printf("  curl -o         %7.2f s  %8.1f MiB/s\n", curl_s, mib / curl_s);
  std::printf("  node as a process %5.2f s  %8.1f MiB/s\n", median(process_times), mib / median(process_times));
  std::printf("  ratio, in-process call vs curl process: %.2f/%.2f/%.2f min/median/max (target >= 0.9)\n", *lo,
              median(ratios), *hi);
  std::printf("  ratio, whole process vs curl process:   %.2f/%.2f/%.2f min/median/max\n", *plo, median(process_ratios),
              *phi);
  std::printf("peak resident memory of the process (includes the loopback server)\n");
  std::printf("  before          %7ld KiB\n", before_small);
  std::printf("  16 MiB input    %7ld KiB\n", peak_small);
  std::printf("  256 MiB input   %7ld KiB (growth %+ld KiB for 16x the data)\n", peak_large, peak_large - peak_small);
  fs::remove_all(dir);
  return 0;
}
