#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include "support/scoped_env.hpp"
#include "zundra/zundra_fixture.hpp"

namespace {

using test_support::ScriptedResponse;
using zundra_test::read_file;
using zundra_test::write_file;

class Install : public zundra_test::ZundraFixture {
protected:
  test_support::ScopedEnv env_{"ZUNDRA_EXECUTOR_BIN", std::nullopt};

  runtime::Result<std::pair<std::filesystem::path, zundra::ExecutorRuntimeStatus>> ensure() {
    return run(zundra::ensure_runtime(app_, origin()));
  }
  std::filesystem::path runtime_dir() const { return dir_ / "config" / "runtime"; }
  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : fake_.https.requests()) n += r.path == path;
    return n;
  }
};

TEST_F(Install, EnvironmentOverrideWinsAndAsksNothing) {
  const auto exe = dir_ / "my-executor";
  write_file(exe, "#!/bin/sh\n");
  env_.set("ZUNDRA_EXECUTOR_BIN", exe.string());
  auto r = ensure();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->first, exe);
  EXPECT_EQ(runtime::json::compact_text(r->second),
            R"({"installed":true,"version":"development","sha256":"","source":"environment","updateWarning":null})");
  for (std::string value : {dir_.string(), std::string()}) {
    env_.set("ZUNDRA_EXECUTOR_BIN", value);
    EXPECT_EQ(ensure().error().message(), "ZUNDRA_EXECUTOR_BIN does not point to a file: " + value);
  }
  EXPECT_EQ(fake_.https.request_count(), 0u);
}

TEST_F(Install, DownloadsVerifiesInstallsAndRecords) {
  const std::string v1 = "#!/bin/sh\necho one\n", v2 = "#!/bin/sh\necho two\n";
  fake_.set_release(fake_.release_for("1.0.0", v1));
  auto first = ensure();
  ASSERT_TRUE(first) << first.error().message();
  const auto path1 = runtime_dir() / "1.0.0" / "zundra-executor";
  EXPECT_EQ(first->first, path1);
  EXPECT_EQ(first->second, (zundra::ExecutorRuntimeStatus{true, "1.0.0", zundra_test::ZundraFake::sha256_hex(v1),
                                                          "downloaded", std::nullopt}));
  EXPECT_EQ(read_file(path1), v1);
  struct stat st {};
  ASSERT_EQ(::stat(path1.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(
      std::filesystem::exists(runtime_dir() / "1.0.0" / ("zundra-executor.download-" + std::to_string(::getpid()))));
  // The download carried the token too.
  EXPECT_EQ(fake_.https.requests().back().header("authorization"), "Bearer token-1");

  // Installed already: no download, the record untouched.
  const std::string record_before = read_file(runtime_dir() / "runtime.json");
  auto again = ensure();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second.source, "installed");
  EXPECT_EQ(requests_to("/downloads/1.0.0/zundra-executor"), 1u);
  EXPECT_EQ(read_file(runtime_dir() / "runtime.json"), record_before);

  fake_.set_release(fake_.release_for("2.0.0", v2));
  auto second = ensure();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->second.source, "downloaded");
  zundra::RuntimeRecord expected{"zundra.executor.runtime.v1",
                                 zundra::RuntimeArtifact{"2.0.0",
                                                         (runtime_dir() / "2.0.0" / "zundra-executor").string(),
                                                         zundra_test::ZundraFake::sha256_hex(v2)},
                                 zundra::RuntimeArtifact{"1.0.0", path1.string(),
                                                         zundra_test::ZundraFake::sha256_hex(v1)}};
  EXPECT_EQ(zundra::load_runtime_record(app_), expected);
  EXPECT_EQ(read_file(runtime_dir() / "runtime.json"), zundra::runtime_record_text(expected));
  EXPECT_TRUE(std::filesystem::exists(path1));
  EXPECT_EQ(zundra::runtime_record_text({"zundra.executor.runtime.v1", expected.current, std::nullopt}),
            "{\n  \"schema\": \"zundra.executor.runtime.v1\",\n  \"current\": {\n    \"version\": \"2.0.0\",\n"
            "    \"path\": \"" +
                expected.current->path + "\",\n    \"sha256\": \"" + expected.current->sha256 +
                "\"\n  },\n  \"previous\": null\n}");
}

TEST_F(Install, FallsBackToTheInstalledExecutorOnlyWhenTheReleaseRequestFails) {
  // Nothing installed: the failure itself.
  fake_.set_release(nullptr);
  EXPECT_EQ(ensure().error().message(), "Zundra request failed (404 Not Found): no release");

  fake_.set_release(fake_.release_for("1.0.0", "exe"));
  ASSERT_TRUE(ensure());
  fake_.set_release(nullptr);
  auto fallback = ensure();
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_EQ(fallback->second.source, "installed");
  EXPECT_EQ(fallback->second.updateWarning, "Zundra request failed (404 Not Found): no release");

  // A failure after the request is no reason to fall back.
  fake_.set_release(
      {{"schema", "zundra.executor.release.v2"}, {"version", "1"}, {"artifacts", nlohmann::json::array()}});
  EXPECT_EQ(ensure().error().message(), "Zundra executor release manifest has an unsupported schema");

  // The installed file was verified at its download and is not hashed again; only a missing file
  // rules it out.
  fake_.set_release(nullptr);
  write_file(runtime_dir() / "1.0.0" / "zundra-executor", "changed");
  auto unhashed = ensure();
  ASSERT_TRUE(unhashed) << unhashed.error().message();
  EXPECT_EQ(unhashed->second.sha256, zundra_test::ZundraFake::sha256_hex("exe"));
  std::filesystem::remove(runtime_dir() / "1.0.0" / "zundra-executor");
  EXPECT_EQ(ensure().error().message(), "Zundra request failed (404 Not Found): no release");
}

TEST_F(Install, ARecordPointingOutsideTheRuntimeFolderIsNotUsed) {
  const auto elsewhere = dir_ / "elsewhere";
  write_file(elsewhere, "exe");
  zundra::RuntimeRecord record{"zundra.executor.runtime.v1",
                               zundra::RuntimeArtifact{"1.0.0", elsewhere.string(),
                                                       zundra_test::ZundraFake::sha256_hex("exe")},
                               std::nullopt};
  ASSERT_TRUE(zundra::save_runtime_record(app_, record));
  EXPECT_FALSE(zundra::inside_runtime_folder(app_, elsewhere));
  EXPECT_FALSE(zundra::inside_runtime_folder(app_, runtime_dir() / ".." / "elsewhere"));
  EXPECT_TRUE(zundra::inside_runtime_folder(app_, runtime_dir() / "1" / "zundra-executor"));
  fake_.set_release(nullptr);
  EXPECT_FALSE(ensure());  // 404, and the recorded file is not offered
  fake_.set_release(fake_.release_for("1.0.0", "exe"));
  auto r = ensure();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second.source, "downloaded");
  EXPECT_EQ(r->first, runtime_dir() / "1.0.0" / "zundra-executor");
}

TEST_F(Install, ManifestAndVerificationFailures) {
  const std::string bytes = "0123456789";
  auto manifest = [&](nlohmann::json artifact) {
    return nlohmann::json{{"schema", "zundra.executor.release.v1"}, {"version", "3"}, {"artifacts", {artifact}}};
  };
  nlohmann::json good = fake_.release_for("3", bytes)["artifacts"][0];
  const std::string digest = good["sha256"];
  const std::string temp = "zundra-executor.download-" + std::to_string(::getpid());
  struct Case {
    nlohmann::json manifest;
    std::string text;
  } cases[] = {
      {manifest([&] {
         auto a = good;
         a.erase("byte_count");
         return a;
       }()),
       "error decoding response body"},
      {manifest([&] {
         auto a = good;
         a["byte_count"] = -1;
         return a;
       }()),
       "error decoding response body"},
      {manifest([&] {
         auto a = good;
         a["byte_count"] = 1.5;
         return a;
       }()),
       "error decoding response body"},
      {manifest([&] {
         auto a = good;
         a["platform"] = "Linux";
         return a;
       }()),
       "No Zundra executor for linux x86_64"},
      {[&] {
         auto m = manifest(good);
         m["version"] = "..";
         return m;
       }(),
       "Zundra executor release version is not a plain folder name: .."},
      {[&] {
         auto m = manifest(good);
         m["version"] = "a/b";
         return m;
       }(),
       "Zundra executor release version is not a plain folder name: a/b"},
      {manifest([&] {
         auto a = good;
         a["byte_count"] = 11;
         return a;
       }()),
       "Zundra executor verification failed: expected 11 bytes / " + digest + ", received 10 bytes / " + digest},
      {manifest([&] {
         auto a = good;
         a["byte_count"] = 4;
         return a;
       }()),
       "Zundra executor verification failed: expected 4 bytes / " + digest + ", received 10 bytes / " +
           zundra_test::ZundraFake::sha256_hex("")},
      {manifest([&] {
         auto a = good;
         a["sha256"] = [&] {
           std::string u = digest;
           for (auto& c : u) c = std::toupper(c);
           return u;
         }();
         return a;
       }()),
       "Zundra executor verification failed: expected 10 bytes / " +
           [&] {
             std::string u = digest;
             for (auto& c : u) c = std::toupper(c);
             return u;
           }() +
           ", received 10 bytes / " + digest},
      {manifest([&] {
         auto a = good;
         a["download_url"] = "missing";
         return a;
       }()),
       "Zundra request failed (404 Not Found): no scripted answer"},
  };
  for (const auto& c : cases) {
    fake_.set_release(c.manifest);
    auto r = ensure();
    ASSERT_FALSE(r) << c.manifest.dump();
    EXPECT_EQ(r.error().message(), c.text) << c.manifest.dump();
    EXPECT_FALSE(std::filesystem::exists(runtime_dir() / "3" / temp));
    EXPECT_FALSE(std::filesystem::exists(runtime_dir() / "3" / "zundra-executor"));
  }
  EXPECT_FALSE(std::filesystem::exists(runtime_dir() / "runtime.json"));

  // A download path without a leading "/" gets one; the first matching artifact counts.
  fake_.serve_file("/plain", bytes);
  auto m = manifest([&] {
    auto a = good;
    a["download_url"] = "plain";
    return a;
  }());
  m["artifacts"].push_back(good);
  m["artifacts"][1]["download_url"] = "/never";
  fake_.set_release(m);
  auto ok = ensure();
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(fake_.https.requests().back().target, "/plain");
}

TEST_F(Install, ARedirectToStorageElsewhereInstallsWithoutTheToken) {
  const std::string bytes = "#!/bin/sh\nexit 0\n";
  test_support::HttpsFake storage(zundra_test::pki().loopback);
  storage.push("GET", "/blob", {.status = 200, .body = bytes, .content_type = "application/octet-stream"});
  fake_.set_release(fake_.release_for("4", bytes));
  fake_.https.push("GET", "/downloads/4/zundra-executor",
                   {.status = 302, .headers = {{"Location", storage.localhost_origin() + "/blob"}}});
  auto r = ensure();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->second.source, "downloaded");
  EXPECT_EQ(read_file(r->first), bytes);
  ASSERT_EQ(storage.request_count(), 1u);
  EXPECT_FALSE(storage.requests()[0].header("authorization"));
}

TEST_F(Install, DownloadFailuresLeaveNoTemporaryFile) {
  const std::string bytes = "0123456789";
  const std::string digest = zundra_test::ZundraFake::sha256_hex(bytes);
  const std::string temp = "zundra-executor.download-" + std::to_string(::getpid());
  auto manifest = [&](std::uint64_t byte_count) {
    auto m = fake_.release_for("5", bytes);
    m["artifacts"][0]["byte_count"] = byte_count;
    return m;
  };
  const std::string url = origin() + "/downloads/5/zundra-executor";
  struct Case {
    std::uint64_t byte_count;
    ScriptedResponse answer;
    std::string text;
  } cases[] = {
      // No answer at all: the transport's text.
      {10, {.drop = true}, "error sending request for url (" + url + ")"},
      // The head arrived, then the body broke off, before or after its first byte.
      {10, {.body = "", .declared_length = 10}, "error decoding response body"},
      {10, {.body = "0123", .declared_length = 10}, "error decoding response body"},
      // A body that runs on past its count, a byte per chunk: stopped at the first byte too many.
      {12,
       {.body = bytes, .declared_length = 100, .zero_fill = 5, .drip = std::chrono::milliseconds(50)},
       "Zundra executor verification failed: expected 12 bytes / " + digest + ", received 13 bytes / " +
           zundra_test::ZundraFake::sha256_hex(bytes + std::string(2, '\0'))},
  };
  for (auto& c : cases) {
    fake_.set_release(manifest(c.byte_count));
    c.answer.content_type = "application/octet-stream";
    fake_.https.push("GET", "/downloads/5/zundra-executor", c.answer);
    auto r = ensure();
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_FALSE(std::filesystem::exists(runtime_dir() / "5" / temp)) << c.text;
    EXPECT_FALSE(std::filesystem::exists(runtime_dir() / "5" / "zundra-executor")) << c.text;
  }
}

TEST_F(Install, AnUnreadableRecordCountsAsEmpty) {
  for (std::string text : {"{", R"({"schema":"other"})", R"({"current":null})"}) {
    write_file(runtime_dir() / "runtime.json", text);
    EXPECT_EQ(zundra::load_runtime_record(app_), zundra::RuntimeRecord{}) << text;
  }
  write_file(runtime_dir() / "runtime.json", R"({"schema":"zundra.executor.runtime.v1","extra":1})");
  EXPECT_EQ(zundra::load_runtime_record(app_),
            (zundra::RuntimeRecord{"zundra.executor.runtime.v1", std::nullopt, std::nullopt}));
}

}  // namespace
