// Generation output upload: the node's streamed POST of a file against `curl -T` of the same file
// to the same loopback HTTPS sink (a separate process that drops the body), at 1, 64 and 256 MiB,
// rounds alternating in one run; and the node's peak memory for each size (it must not grow with
// the file).
//
// curl is a whole process (start, library loading, TLS handshake, the upload); the node's upload is
// a call inside this process, on a runtime with the program's worker count (one per hardware
// thread). So each round also runs the node's upload as a whole process: this program started
// again as `--once URL CA FILE`. The three run in a rotating order; the lines give every round's
// ratio (curl's time / the node's, above 1 means the node is faster) and their min/median/max.
#include "agent/flows/generation.hpp"
#include "support/test_ca.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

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

runtime::http::ClientOptions options_from(const fs::path& ca_file) {
  std::ifstream in(ca_file);
  runtime::http::ClientOptions options;
  options.trust_anchors_pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return options;
}

// Starts a program with its output to /dev/null and waits: its seconds.
double run_process(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const auto t = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double s = seconds_since(t);
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "%s failed\n", argv[0].c_str());
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// "min/median/max (r1 r2 ...)" of the per-round ratios tool[i] / ours[i].
std::string ratios(const std::vector<double>& tool, const std::vector<double>& ours) {
  std::vector<double> r;
  std::string each;
  for (std::size_t i = 0; i < tool.size(); ++i) {
    r.push_back(tool[i] / ours[i]);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%.2f", each.empty() ? "" : " ", r.back());
    each += buf;
  }
  char out[64];
  std::snprintf(out, sizeof out, "%.2f/%.2f/%.2f", *std::min_element(r.begin(), r.end()), median(r),
                *std::max_element(r.begin(), r.end()));
  return std::string(out) + " (" + each + ")";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--once") {
    runtime::Runtime rt;
    auto r = rt.block_on(agent::upload_output(argv[2], "video/mp4", argv[4], options_from(argv[3])));
    return r ? 0 : 1;
  }
  const std::vector<std::uint64_t> sizes = {1ull << 20, 64ull << 20, 256ull << 20};
  const int pairs = 5;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  auto dir = fs::temp_directory_path() / ("generation-upload-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  test_support::TestCa ca;
  auto leaf = ca.issue_loopback();
  const std::string ca_file = (dir / "ca.pem").string();
  std::ofstream(ca_file) << ca.cert_pem();
  std::ofstream(dir / "cert.pem") << leaf.cert_pem;
  std::ofstream(dir / "key.pem") << leaf.key_pem;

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
  // The program's runtime: one worker per hardware thread.
  runtime::Runtime rt;
  std::printf("generation output upload to a loopback HTTPS sink, %d rounds per size, the runtime's workers: %u\n",
              pairs, std::max(2u, std::thread::hardware_concurrency()));

  for (const std::uint64_t size : sizes) {
    const fs::path file = dir / "upload.bin";
    make_file(file, size);
    long peak = 0;
    auto node_upload = [&] {
      reset_peak();
      const auto t = Clock::now();
      auto r = rt.block_on(agent::upload_output(url, "video/mp4", file, options));
      const double s = seconds_since(t);
      if (!r) std::fprintf(stderr, "node upload failed: %s\n", r.error().message().c_str());
      peak = std::max(peak, peak_rss_kib());
      return s;
    };
    auto node_process = [&] { return run_process({self, "--once", url, ca_file, file.string()}); };
    auto curl_upload = [&] {
      return run_process({"curl", "-sS", "-o", "/dev/null", "-X", "POST", "-H", "Content-Type: video/mp4", "-H",
                          "Expect:", "--cacert", ca_file, "-T", file.string(), url});
    };
    // One untimed round first, so that neither side pays for a cold page cache or sink.
    node_upload();
    curl_upload();
    peak = 0;
    std::vector<double> node, whole, curl;
    for (int i = 0; i < pairs; ++i) {
      for (int k = 0; k < 3; ++k) {
        switch ((i + k) % 3) {
          case 0: node.push_back(node_upload()); break;
          case 1: whole.push_back(node_process()); break;
          default: curl.push_back(curl_upload()); break;
        }
      }
    }
    const double mib = static_cast<double>(size) / (1 << 20);
    std::printf("%.0f MiB: MiB/s node in-process %.0f, node as a process %.0f, curl -T (a process) %.0f\n", mib,
                mib / median(node), mib / median(whole), mib / median(curl));
    std::printf("  ratio, in-process call vs curl process: %s\n", ratios(curl, node).c_str());
    std::printf("  ratio, whole process vs curl process:   %s\n", ratios(curl, whole).c_str());
    std::printf("  node peak memory (VmHWM) in-process: %ld KiB\n", peak);
  }

  ::kill(sink_pid, SIGTERM);
  ::pclose(sink);
  fs::remove_all(dir);
  return 0;
}
