// A headless application for the Zundra tests: a run time, a recording shell, a private
// configuration folder, a signed-in session and the fake service with its test CA.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "node/node_lifecycle.hpp"
#include "runtime/async.hpp"
#include "support/shell_recorder.hpp"
#include "support/temp_folder.hpp"
#include "support/test_ca.hpp"
#include "zundra/zundra.hpp"
#include "zundra/zundra_fake.hpp"

namespace zundra_test {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whole at once (a temporary file renamed over it), as the node's readers may be reading.
inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  const auto temp = p.string() + ".test-tmp";
  std::ofstream(temp, std::ios::binary) << text;
  std::filesystem::rename(temp, p);
}

inline const test_support::TestPki& pki() {
  static const test_support::TestPki instance;
  return instance;
}

class ZundraFixture : public ::testing::Test {
protected:
  ZundraFixture() : rt_(2), fake_(pki()) {
    app_.shell = shell_;
    app_.executor = rt_.executor();
    app_.config_dir = dir_ / "config";
    app_.account.base_url = "https://127.0.0.1:1";  // never reached: the session is fresh
    app_.zundra_http.trust_anchors_pem = pki().ca.cert_pem();
    write_file(dir_ / "config" / "auth.json", R"({"access_token": "token-1"})");
    write_file(dir_ / "config" / "device-id", "device-7");
  }
  ~ZundraFixture() override { rt_.stop(); }

  template <class T>
  T run(runtime::Task<T> task) {
    return rt_.block_on(std::move(task));
  }

  std::filesystem::path credentials_file() const { return dir_ / "config" / "zundra-executor-credentials.json"; }
  std::string origin() const { return fake_.origin(); }

  runtime::Runtime rt_;
  test_support::TempFolder tmp_{"zundra-test"};
  std::filesystem::path dir_ = tmp_.path();
  std::shared_ptr<test_support::ShellRecorder> shell_ = std::make_shared<test_support::ShellRecorder>();
  node::App app_;
  ZundraFake fake_;
};

}  // namespace zundra_test
