// Shared pieces of the graph tests: a run time, a temporary folder, the loopback HTTPS relay and a
// client that trusts its test CA.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "graph/internal.hpp"
#include "support/https_fake.hpp"

namespace graph_test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

struct GraphFixture : ::testing::Test {
  runtime::Runtime rt{4};
  test_support::TestPki pki;
  test_support::HttpsFake relay{pki.loopback};
  fs::path dir;

  GraphFixture() {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("vesk-graph-test-" + std::to_string(rd()));
    fs::create_directories(dir);
  }
  ~GraphFixture() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  graph::RelayClient client() {
    runtime::http::ClientOptions o;
    o.trust_anchors_pem = pki.ca.cert_pem();
    return *graph::relay_client(o);
  }
  template <class T>
  T run(runtime::Task<T> task) {
    return rt.block_on(std::move(task));
  }
  // Leftover files whose names carry a download extension.
  static std::size_t temporaries(const fs::path& folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(folder, ec))
      if (e.path().filename().string().find(".download-") != std::string::npos) ++n;
    return n;
  }
};

}  // namespace graph_test
