// Fuzzes what a tool run reads from a plug-in's output: the JSON value and its artifact items,
// resolved against a fixed run folder that holds files, a nested folder, a link cycle and links
// that lead out of it. No crash; every artifact file lies inside the run folder; every artifact
// record can be written.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_folder.hpp"
#include "plugins/artifacts.hpp"
#include "runtime/json_read.hpp"
#include "runtime/json_write.hpp"
#include "runtime/utf8.hpp"

namespace {

namespace fs = std::filesystem;

using fuzz_folder::write_file;

// <tmp>/run holds the plug-in's files; <tmp>/outside stands for the rest of the user's files.
fs::path make_run_folder() {
  const fs::path root = fuzz_folder::make_root("vesk-fuzz-tool");
  const fs::path run = root / "run";
  const fs::path outside = root / "outside";
  write_file(outside / "secret.txt", "not for upload");
  write_file(run / "out.png", "png");
  write_file(run / "report.JSON", "{}");
  write_file(run / "dir" / "a b.txt", "a");
  write_file(run / "dir" / "sub" / "c.json", "c");
  write_file(run / "dir" / "bad\xff.bin", "b");
  fs::create_directory_symlink("..", run / "dir" / "sub" / "up");
  fs::create_symlink(outside / "secret.txt", run / "dir" / "leak");
  fs::create_directory_symlink(outside, run / "away");
  fs::create_symlink("../outside/secret.txt", run / "escape");
  fs::create_symlink("missing", run / "broken");
  return run;
}

// Made once per process and removed with it.
struct RunFolder {
  fs::path run = make_run_folder();
  ~RunFolder() {
    std::error_code ec;
    fs::remove_all(run.parent_path(), ec);
  }
};

const fs::path& run_folder() {
  static const RunFolder folder;
  return folder.run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto output = runtime::json::parse_value(text);
  if (!output) return 0;
  const fs::path& run = run_folder();
  for (const auto& [artifact, file] : plugins::parse_artifacts(*output, run)) {
    if (!plugins::inside_folder(file, run)) __builtin_trap();
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) __builtin_trap();
    if (!runtime::utf8::valid(runtime::json::compact_text(artifact))) __builtin_trap();
  }
  return 0;
}
