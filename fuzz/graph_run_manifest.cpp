// Fuzzes a graph worker's "run.json" against a fixed run folder (files with known sizes and
// digests, a nested folder, a report file, a link out of the folder): parsed, its artifact paths
// normalised, its artifacts collected. No crash; every collected artifact names a file inside the
// run folder by a relative path, with the file's real size and digest, and no name twice.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_folder.hpp"
#include "graph/internal.hpp"
#include "runtime/async.hpp"
#include "runtime/json_read.hpp"
#include "runtime/json_write.hpp"

namespace {

namespace fs = std::filesystem;

using fuzz_folder::write_file;

fs::path make_run_folder() {
  const fs::path root = fuzz_folder::make_root("vesk-fuzz-graph");
  const fs::path run = root / "run";
  write_file(root / "outside.txt", "abc");
  write_file(run / "out" / "image.png", "abc");  // the same bytes as outside.txt
  write_file(run / "out" / "empty.bin", "");
  write_file(run / "events.jsonl", "{}\n");
  fs::create_symlink(root / "outside.txt", run / "out" / "link.png");
  fs::create_directory_symlink("..", run / "out" / "up");
  return run;
}

struct Fixture {
  runtime::Runtime rt{1};
  fs::path run = make_run_folder();
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(run.parent_path(), ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

runtime::Task<runtime::Result<std::vector<protocol::GraphRunArtifact>>> read_manifest(fs::path run,
                                                                                      nlohmann::json manifest) {
  auto normalized = co_await graph::normalize_manifest_paths(run, manifest);
  if (!normalized) co_return runtime::fail(normalized.error());
  co_return co_await graph::collect_artifacts(run, manifest);
}

bool inside(const fs::path& file, const fs::path& run) {
  std::error_code ec;
  const fs::path real = fs::canonical(file, ec);
  if (ec) return false;
  auto r = run.begin();
  auto c = real.begin();
  for (; r != run.end(); ++r, ++c)
    if (c == real.end() || *c != *r) return false;
  return c != real.end();
}

}  // namespace

// OpenSSL keeps a state per thread (its error queue) in thread-specific storage, which the leak
// checker does not scan: the hashing threads' states would be reported at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = runtime::json::parse_value(text);
  if (!manifest) return 0;
  Fixture& f = fixture();
  auto artifacts = f.rt.block_on(read_manifest(f.run, std::move(*manifest)));
  if (!artifacts) return 0;
  std::set<std::string> names;
  for (const auto& a : *artifacts) {
    if (a.path.empty() || fs::path(a.path).is_absolute() || !inside(f.run / a.path, f.run)) __builtin_trap();
    auto id = graph::file_identity_blocking(f.run / a.path);
    if (!id || id->size != a.size_bytes || id->sha256 != a.sha256) __builtin_trap();
    if (!names.insert(a.name).second) __builtin_trap();
    (void)runtime::json::compact_text(a);
  }
  return 0;
}
